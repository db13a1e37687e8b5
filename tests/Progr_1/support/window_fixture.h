// A window on a real pseudo-terminal: COM 1 and COM 2 are terminals with a scripted controller
// at the far end, COM 3 names no device. Boxes are recorded, not shown; the save dialog and
// the text editor are answered by the fixture.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>
#include <vector>

#include "Progr_1/form4.h"
#include "Progr_1/window_layout.h"
#include "Progr_1/zelmarind_application.h"
#include "support/gui_test.h"
#include "tests/CommPort/com_port_probe.h"

namespace zelmarind::testing {

inline ZelmarindApplication* App() {
  return qobject_cast<ZelmarindApplication*>(QCoreApplication::instance());
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir_.path()));
    MapPort(1, com1_.device());
    MapPort(2, com2_.device());
    MapPort(3, dir_.path() + "/no-such-tty");
    App()->SetErrorPresenter(errors_.Presenter());
    // The save dialog answers with save_choice_; the editor only records what it was given,
    // so no test ever starts a program.
    TForm4::Seams seams{boxes_.Presenter(),
                        {},
                        [this] { return save_choice_; },
                        [this](const QString& path) { editor_paths_.push_back(path); }};
    // The drivers' attributes: an empty tree, which a test fills in as a driver would.
    seams.sysfs = dir_.path() + "/sys";
    form_ = std::make_unique<TForm4>(std::string(), std::move(seams));
    form_->show();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    ASSERT_TRUE(PumpUntil([&] { return form_->driver().port()->Active(); }));
    ASSERT_EQ(com1_.Receive(1), Bytes{0x00});
  }

  void TearDown() override {
    form_.reset();
    App()->SetErrorPresenter({});
    QDir::setCurrent(saved_cwd_);
  }

  template <class T>
  T* Find(const char* name) const {
    return FindNamed<T>(*form_, name);
  }
  QToolButton* Button(const char* name) const { return Find<QToolButton>(name); }
  QAction* Action(const char* name) const { return Find<QAction>(name); }
  QString Status() const { return Find<QStatusBar>("StatusBar1")->currentMessage(); }
  QString Caption(const char* label) const { return Find<QLabel>(label)->text(); }
  QProgressBar* Gauge() const { return Find<QProgressBar>("Gauge1"); }
  // A design length as the window draws it with its font (window_layout.h).
  int S(int design) const { return Scaled(design, form_->LayoutScaleInUse()); }

  void Ctrl(Qt::Key key) { QTest::keyClick(form_.get(), key, Qt::ControlModifier); }

  // Loads `image` from a file through the open action (Ctrl+O) and its dialog.
  std::string Load(const Bytes& image, const std::string& name = "image.bin") {
    const std::string path = dir_.Write(name, image);
    form_->SetOpenDialog([path] { return QString::fromStdString(path); });
    Ctrl(Qt::Key_O);
    return path;
  }

  // Writes `bytes` as COM 1's controller, then serves the event loop until the window has dealt
  // with them and with whatever they led to. What the controller has received is then final,
  // so a test can show that the window sent nothing.
  void WriteAndSettle(const Bytes& bytes) {
    const std::uint64_t read = TComPortProbe(*form_->driver().port()).BytesRead() + bytes.size();
    com1_.Write(bytes);
    ASSERT_TRUE(PortSettled(*form_->driver().port(), read));
  }
  // Serves the event loop until the port has sent what it was given and waits with nothing
  // to do, after an action of the operator's that might have sent something.
  void Settle() {
    ASSERT_TRUE(
        PortSettled(*form_->driver().port(), TComPortProbe(*form_->driver().port()).BytesRead()));
  }

  // Chooses port box item `index` as the operator does, and waits for the open to finish.
  void ChoosePort(int index) {
    auto* box = Find<QComboBox>("TBComm");
    box->setCurrentIndex(index);
    const std::size_t boxes_before = boxes_.boxes.size();
    emit box->activated(index);
    PumpUntil([&] {
      return (form_->driver().port()->Active() &&
              form_->driver().port()->PortNumber() == index + 1) ||
             boxes_.boxes.size() > boxes_before;
    });
  }

  TempDir dir_;
  PtyController com1_;
  PtyController com2_;
  BoxRecorder boxes_;
  BoxRecorder errors_;
  std::unique_ptr<TForm4> form_;
  QString saved_cwd_;
  QString save_choice_;
  std::vector<QString> editor_paths_;
};

// A test image whose byte 2 is 5: version 5, label "v4.2.1".
inline Bytes SampleImage(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (size > 2)
    image[2] = 5;
  return image;
}

}  // namespace zelmarind::testing
