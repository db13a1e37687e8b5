// The write transfer: everything the tool decides while it copies an image into the
// controller, with no window, no serial port and no clock of its own.
//
// Threading: single-threaded. Every entry point (the start, the abort, the 50 ms tick, the
// two port events, the loads) must be called from one thread, the one that owns the
// WriteSession; in the window that is the GUI thread, where the port's hand-overs run. Nothing
// is locked.
//
// Seams: the session reaches the serial line only through LinkPort and the operator only
// through SessionView. Both are owned by the caller and must outlive the session.
//
// Failures: loads throw ImageError (nothing applied); the transfer's entry points do not
// throw, except that an exception thrown by the view from inside a box propagates out of
// Timer1Timer. An exception met while received frames are handled empties the receive
// buffer and beeps; the write's state stays as it was at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/image_file.h"
#include "link/packet_list.h"

namespace zelmarind {

// The serial line as the protocol sees it.
class LinkPort {
 public:
  virtual ~LinkPort() = default;
  // Sends the bytes in order; does nothing while the port is closed. Never throws.
  virtual void Send(std::span<const std::uint8_t> bytes) = 0;
  // Returns and forgets the bytes received so far (empty while the port is closed).
  virtual Bytes TakeReceived() = 0;
};

enum class BoxIcon { Information, Error, Warning };

// What the operator sees. Texts are UTF-8.
class SessionView {
 public:
  virtual ~SessionView() = default;
  virtual void SetStatusText(const std::string& text) = 0;      // the status bar
  virtual void SetZapCaption(const std::string& text) = 0;      // progress caption capZap
  virtual void SetNameCaption(const std::string& text) = 0;     // file caption capName
  virtual void SetVersionCaption(const std::string& text) = 0;  // version caption capVer
  virtual void SetGaugeMax(int maximum) = 0;
  virtual void SetGaugeProgress(int progress) = 0;
  // The controls' half of SetBusy: enable and release buttons for the idle (false) or busy
  // (true) state. `packets` and `image_size` are the counts the rules depend on.
  virtual void ApplyBusy(bool busy, std::size_t packets, std::size_t image_size) = 0;
  // After a new packet list: open and write enabled, stop disabled.
  virtual void ShowPacketListBuilt() = 0;
  // The start button at toolbar position `button` (2 write, 4 read, 5 compare) shows pressed.
  virtual void PressStartButton(int button) = 0;
  // A frame went out: bring the window forward unless it holds the keyboard focus.
  virtual void BringToFront() = 0;
  // A modal box; returns when the operator has closed it. Lines in `text` are separated by
  // "\n\r", as the controller's documentation prints them.
  virtual void ShowBox(BoxIcon icon, const std::string& caption, const std::string& text) = 0;
  // Ask the window to close once the current handler has returned.
  virtual void PostClose() = 0;
  virtual void Beep() = 0;
};

// How the last write ended. Front ends turn it into exit codes.
enum class WriteOutcome {
  None,            // no write was started
  Running,         // started and not ended yet
  Written,         // the final frame went out
  NoAnswer,        // the controller never answered
  VersionRefused,  // the controller refused the image version
  Aborted,         // the operator aborted
  Interrupted,     // ended from outside: another port chosen, the image reloaded
};

// Toolbar positions of the three buttons that start a transfer; the texts follow the button.
inline constexpr int kButtonZap = 2;
inline constexpr int kButtonRead = 4;
inline constexpr int kButtonEqu = 5;

// Fixed texts shown by the transfer.
namespace texts {
inline constexpr const char* kNotSelected = "не выбран";
inline constexpr const char* kChooseFile = "Выберите файл [Ctrl+O]";
inline constexpr const char* kWriteInit = "Процедура записи. Инициализация ...";
inline constexpr const char* kReadInit = "Процедура чтения. Инициализация ...";
inline constexpr const char* kEquInit = "Процедура сравнения. Инициализация ...";
inline constexpr const char* kWritten = "Записано %";
inline constexpr const char* kRead = "Прочитано %";
inline constexpr const char* kCompared = "Сравнено %";
inline constexpr const char* kContinues =
    "Процедура записи продолжается. Ждите ...  [Ctrl+A] - прервать запись";
inline constexpr const char* kAllSent = "Переданы все пакеты";
inline constexpr const char* kFinished = "Процедура записи закончена";
inline constexpr const char* kFinishedBox = "Процедура записи завершена";
inline constexpr const char* kMessageCaption = "Сообщение";
inline constexpr const char* kErrorCaption = "Ошибка";
inline constexpr const char* kVersionRefused = "Контроллер не поддерживает данную версию СОД";
inline constexpr const char* kAborted = "Процедура прервана пользователем";
inline constexpr const char* kNoAnswerStatus =
    "Ошибка инициализации! Не удалось связаться с контроллером.";
inline constexpr const char* kNoAnswerBox =
    "Ошибка инициализации! Не удается связаться с контроллером.\n\r"
    "Убедитесь в исправности и в правильном подключении адаптера для программирования.\n\r"
    "Убедитесь в том что, Ваша \"плата процессора\" поддерживает программирование с помощью "
    "VELT.\n\r"
    "Проверте включено ли питание контроллера!";
}  // namespace texts

class WriteSession {
 public:
  static constexpr int kReplyTicks = 500;  // 25 s of 50 ms ticks for the first answer
  static constexpr std::size_t kRxBufferSize = 4096;
  static constexpr std::size_t kRxFrameSize = 256;
  static constexpr std::size_t kTxPacketSize = 255;
  static constexpr int kInteractive = 4;  // RunMode of an interactive start

  WriteSession(LinkPort& port, SessionView& view) : port_(port), view_(view) {}
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  // --- the image and its frames ---
  ImageFile& image() noexcept { return image_; }
  const ImageFile& image() const noexcept { return image_; }
  const PacketList& packet_list() const noexcept { return PacketList_; }
  std::uint8_t ImageVersion() const noexcept { return info_.ImageVersion; }
  std::uint32_t ImageSum() const noexcept { return info_.ImageSum; }
  const std::string& VersionLabel() const noexcept { return info_.VersionLabel; }

  // Empties the file name, the image and the packet list, shows the idle state and asks for
  // a file: what happens before the open dialog is shown.
  void aFileOpenBeforeExecute();
  // Loads image().ImageFileName() and rebuilds the packet list. Returns false, changing
  // nothing, when the file does not exist. Throws ImageError with nothing applied.
  bool LoadImageFile();
  // Cuts the image into frames and refreshes the view; the last step of every load.
  void BuildPacketList();

  // --- state ---
  bool Busy() const noexcept { return Busy_; }
  // Switches the controls, sets Busy and stops the reply countdown.
  void SetBusy(bool value);
  int RunMode() const noexcept { return RunMode_; }
  void SetRunMode(int mode) noexcept { RunMode_ = mode; }
  int ReplyTimeout() const noexcept { return ReplyTimeout_; }
  void SetReplyTimeout(int ticks) noexcept { ReplyTimeout_ = ticks; }
  int PacketIndex() const noexcept { return PacketIndex_; }
  int RxCount() const noexcept { return RxCount_; }
  WriteOutcome LastOutcome() const noexcept { return Outcome_; }
  // Frames put on the line in the current or last write, and how many of them repeated the
  // frame sent before (the controller asked again).
  std::size_t FramesSent() const noexcept { return frames_sent_; }
  std::size_t Resends() const noexcept { return resends_; }

  // --- the transfer ---
  // Starts a write from the button at toolbar position `button`. Nothing is sent: the tool
  // waits for the controller's first request.
  void TBZapClick(int button);
  void aAbortExecute();
  // One 50 ms tick: the reply countdown, then the purge of the receive buffer, which empties
  // it only when no byte was delivered since the previous tick (a frame still arriving is
  // kept; a stale partial frame is dropped within two ticks of its last byte).
  void Timer1Timer();
  // The port's events: received bytes are waiting; the transmit queue has drained.
  void OnPortData();
  void OnPortTxEmpty();

 private:
  void ProcessFrames();
  void HandleFrame(std::size_t length, bool& finished);
  void SendPacket();
  void FinishWrite();
  void ReplyCountdown();

  LinkPort& port_;
  SessionView& view_;

  ImageFile image_;
  PacketList PacketList_;
  PacketListInfo info_;

  bool Busy_ = false;
  int RunMode_ = kInteractive;
  int ReplyTimeout_ = 0;
  int PacketIndex_ = 0;
  WriteOutcome Outcome_ = WriteOutcome::None;
  std::size_t frames_sent_ = 0;
  std::size_t resends_ = 0;

  std::array<std::uint8_t, kRxBufferSize> RxBuffer_{};
  int RxCount_ = 0;
  bool delivered_since_tick_ = false;  // a delivery brought bytes since the last tick
  std::array<std::uint8_t, kRxFrameSize> RxFrame_{};
  std::array<std::uint8_t, kTxPacketSize> TxPacket_{};
  std::size_t TxLength_ = 0;
};

}  // namespace zelmarind
