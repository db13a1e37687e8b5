// The dump handed to the desktop's program for text files, and what the operator reads when
// there is none.
#include "Progr_1/text_editor.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

// One message as the presenter callback received it, kept so the checks can run after
// OpenDumpInEditor has returned.
struct Box {
  QMessageBox::Icon icon;
  QString caption;
  QString text;
};

TEST(TextEditor, WithoutAProgramForTextFilesTheOperatorLearnsWhereTheDumpIs) {
  const QString path = QStringLiteral("/work/dumps/tmp.tmp");
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "a program took it" : "no program");
    std::vector<Box> boxes;
    std::vector<QUrl> asked;
    // The opener's result picks the branch: true must leave boxes empty, false must add exactly
    // one. Both vectors are local to the pass, so neither count carries over.
    OpenDumpInEditor(
        path,
        [&](QMessageBox::Icon icon, const QString& caption, const QString& text) {
          boxes.push_back({icon, caption, text});
        },
        [&](const QUrl& url) {
          asked.push_back(url);
          return opened;
        });
    // One request in both passes, so a refusal is not retried. ASSERT also stops the test before
    // asked[0] could index an empty vector.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], QUrl::fromLocalFile(path));
    if (opened) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
      EXPECT_TRUE(boxes[0].text.contains(
          QStringLiteral("Нет программы, которая открывает текстовые файлы")));
      EXPECT_TRUE(boxes[0].text.contains(path)) << boxes[0].text.toStdString();
    }
  }
}

// The desktop's own opener, on a system whose search path holds no program that opens files.
TEST(TextEditor, TheDesktopOpenerReportsWhenNothingOpensTheFile) {
  zelmarind::testing::TempDir empty;
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  std::vector<QString> texts;
  OpenDumpInEditor(
      QString::fromStdString(empty.path() + "/tmp.tmp"),
      [&](QMessageBox::Icon, const QString&, const QString& text) { texts.push_back(text); });
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only once PATH is restored: a failing ASSERT leaves the test at once, and later tests
  // in this process would otherwise inherit the changed PATH.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].contains(QString::fromStdString(empty.path() + "/tmp.tmp")));
}

}  // namespace
}  // namespace zelmarind::testing
