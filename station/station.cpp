#include "station/station.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "cli/cli_progress.h"
#include "cli/json_writer.h"
#include "cli/port_args.h"
#include "image/image_reload.h"
#include "link/exit_codes.h"
#include "station/port_writer.h"
#include "station/result_database.h"
#include "station/result_log.h"
#include "station/station_table.h"
#include "station/write_result.h"

namespace zelmarind::station {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedraw = std::chrono::milliseconds(100);  // at most ten table redraws a second
constexpr auto kStopGrace = std::chrono::seconds(3);      // for the writes to end after Ctrl+C

// Wakes the station's loop when a writer has news; a missed wake-up costs one redraw period.
class Wake {
 public:
  void Notify() {
    {
      const std::lock_guard lock(mutex_);
      flag_ = true;
    }
    cv_.notify_one();
  }
  void WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return flag_; });
    flag_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

class Station {
 public:
  Station(const StationOptions& options, std::FILE* out, std::FILE* err)
      : o_(options), out_(out), err_(err), host_(HostName()) {}

  int Run(const std::atomic<bool>& stop);

 private:
  const char* T(const char* text) const { return Tr(o_.language, text); }
  void Say(const std::string& line) {
    if (o_.quiet)
      return;
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
  }
  void Error(const std::string& line) {
    std::fprintf(err_, "zelmarind-cli: %s\n", line.c_str());
    std::fflush(err_);
  }
  void Record(std::size_t i, const WriterSnapshot& snap, const std::string& result);
  void Log(std::size_t i, const WriterSnapshot& snap, const std::string& result);
  // The database's news: its notices, and the rows it refused, counted as not logged. True
  // when some row was refused.
  bool TakeDatabaseNews();
  std::uint64_t Unlogged() const;
  void PlainProgress(std::size_t i);
  // Port i's result in the fields of a single write, without the port.
  WriteResult Result(std::size_t i) const;
  std::string Json(int exit_code) const;
  // Ends the run before any port opened: says why, and for a single write prints its JSON.
  int Refuse(int code, const std::string& message);
  // The single write's view: the session's texts and its progress, as they come.
  void ShowOnePort(const WriterSnapshot& snap, std::vector<WriterMessage> messages);
  // The single write's last words and its JSON.
  void EndOnePort(int code);
  int CheckInputs();
  void OpenPorts();
  void StopAll();
  void FollowPort(std::size_t i);
  void WriteEnded(std::size_t i);
  void Redraw(bool all_finished);
  void CloseAll();
  int ExitCode() const;
  int Finish(int code);

  const StationOptions& o_;
  std::FILE* out_;
  std::FILE* err_;
  std::string host_;
  std::string file_;  // the image's absolute path, for the JSON
  std::vector<PortArg> args_;
  std::size_t shown_done_ = static_cast<std::size_t>(-1);  // the single write's last progress
  std::shared_ptr<const StationImage> image_;
  ResultLog log_;
  std::unique_ptr<DatabaseLog> db_;  // with a database URI for --log, instead of log_
  std::vector<PortStatus> ports_;
  Wake wake_;  // a writer has news; made before the writers, which call it, and outlives them
  std::vector<std::unique_ptr<PortWriter>> writers_;
  std::vector<int> last_tenth_;
  std::vector<WriterState> shown_state_;
  std::vector<Clock::time_point> waiting_since_;  // when each port began to wait for a board
  std::vector<std::string> closing_words_;        // said after the table's last drawing
  bool log_failing_ = false;  // the last record could not be logged: said once until it mends
  std::uint64_t other_unlogged_ = 0;  // refused rows of no port of this run (left-over spools)
  bool any_refused_ = false;          // some row went to the file of refused rows
  std::vector<std::uint64_t> writes_seen_;  // each port's writes ended, as last counted
  bool stopping_ = false;
  Clock::time_point stop_at_{};
  int fatal_ = -1;  // an exit code that ends the station whatever the ports did
  Clock::time_point last_draw_{};
  std::size_t drawn_ = 0;  // lines of the table on the terminal
};

void Station::Record(std::size_t i, const WriterSnapshot& snap, const std::string& result) {
  PortStatus& p = ports_[i];
  p.last_code = snap.exit_code;
  p.last_result = result;
  if (snap.exit_code == kExitWritten) {
    ++p.written;
    p.total_seconds += snap.elapsed;
    p.slowest_seconds = std::max(p.slowest_seconds, snap.elapsed);
  } else {
    ++p.failed;
    ++p.failures[result];
  }
  // The log line goes first: once the operator sees a unit's result, its record is on disk.
  if (log_.is_open() || db_)
    Log(i, snap, result);
  if (!o_.live && o_.one_port == nullptr) {
    std::string line = "[" + p.port + "] " + ResultWords(result, o_.language);
    if (snap.exit_code != kExitWritten && !snap.message.empty())
      line += ": " + snap.message;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", snap.elapsed);
    Say(line + " (" + Count(o_.language, snap.frames_sent, "пакет", "пакета", "пакетов") +
        Fill(T(", повторено {0}, {1} с"), {std::to_string(snap.resends), seconds}) + ")");
  }
}

void Station::Log(std::size_t i, const WriterSnapshot& snap, const std::string& result) {
  const PortStatus& p = ports_[i];
  LogEntry e;
  e.port = args_[i].text;
  e.device = args_[i].by_id.empty() ? args_[i].device : args_[i].by_id;
  e.image_path = image_->path;
  e.image_size = image_->bytes.size();
  e.version_label = image_->version_label;
  e.image_sum = image_->sum;
  e.result = result;
  e.exit_code = snap.exit_code;
  e.frames = snap.frames_sent;
  e.retries = snap.resends;
  e.seconds = snap.elapsed;
  e.unit = p.written + p.failed;
  std::string error;
  // Every unit tries again: a full disk may have room by the next board, and a unit that went
  // unlogged is counted, so the summary and the exit code tell of it.
  const bool logged =
      db_ ? db_->Append(e, error) : log_.Append(LogLine(e, LocalTimeIso8601(), host_), error);
  ports_[i].log_failing = !logged;
  if (!logged) {
    ++ports_[i].unlogged;
    if (!log_failing_)
      Error(error);
  } else if (log_failing_) {
    Say(T("Журнал снова пишется: ") + (db_ ? MaskUri(o_.log) : o_.log));
  }
  log_failing_ = !logged;
}

std::uint64_t Station::Unlogged() const {
  std::uint64_t count = other_unlogged_;
  for (const PortStatus& p : ports_)
    count += p.unlogged;
  return count;
}

bool Station::TakeDatabaseNews() {
  for (const std::string& notice : db_->TakeNotices()) {
    Error(notice);
    drawn_ = 0;  // the notice stays above the table, which starts again below it
  }
  const DatabaseLog::Refused refused = db_->TakeRefused();
  any_refused_ = any_refused_ || refused.any();
  other_unlogged_ += refused.others;
  for (const auto& [port, count] : refused.by_port) {
    // A unit whose row the database refused was written but is not in the log: its port's
    // count says so, as for a row the spool could not take.
    auto p = std::find_if(ports_.begin(), ports_.end(),
                          [&](const PortStatus& s) { return s.port == port; });
    if (p == ports_.end()) {
      other_unlogged_ += count;
      continue;
    }
    p->unlogged += count;
    p->refused += count;
  }
  return refused.any();
}

void Station::PlainProgress(std::size_t i) {
  if (o_.live || o_.quiet || o_.one_port != nullptr)
    return;
  const PortStatus& p = ports_[i];
  if (p.now.state != shown_state_[i]) {
    shown_state_[i] = p.now.state;
    if (p.now.state == WriterState::Waiting)
      Say("[" + p.port + "] " + T("ждёт контроллер"));
    if (p.now.state == WriterState::Waiting || p.now.state == WriterState::Writing)
      last_tenth_[i] = -1;
  }
  if (p.now.state != WriterState::Writing || p.now.frames_total == 0)
    return;
  const int tenth = static_cast<int>(p.now.frames_done * 10 / p.now.frames_total);
  if (tenth == 0 || tenth <= last_tenth_[i])
    return;
  last_tenth_[i] = tenth;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", p.now.elapsed);
  Say("[" + p.port + "] " +
      Fill(T("ход: {0}% ({1} из {2} {3}, {4} с)"),
           {std::to_string(tenth * 10), std::to_string(p.now.frames_done),
            std::to_string(p.now.frames_total),
            Trn(o_.language, "пакета", "пакетов", "пакетов", p.now.frames_total), seconds}));
}

WriteResult Station::Result(std::size_t i) const {
  const PortStatus& p = ports_[i];
  WriteResult r;
  r.exit_code = p.last_code < 0 ? kExitAborted : p.last_code;
  r.result = !p.open_error.empty()   ? std::string("port-not-opened")
             : p.last_result.empty() ? std::string(ResultName(r.exit_code))
                                     : p.last_result;
  r.file = image_->path;
  if (!p.open_error.empty())
    r.exit_code = kExitPortNotOpened;
  r.message = p.open_error.empty() ? p.now.message : p.open_error;
  r.frames_sent = p.now.frames_sent;
  r.frames_total = image_->frames;
  r.bytes = p.now.bytes;
  r.retries = p.now.resends;
  r.seconds = p.now.elapsed;
  r.image_version = image_->version;
  r.image_sum = image_->sum;
  return r;
}

std::string Station::Json(int exit_code) const {
  json::Array entries;
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  json::Array failed_ports;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    const PortStatus& p = ports_[i];
    const WriteResult r = Result(i);
    json::Object port;
    port.Text("port", p.port)
        .Text("device", args_[i].by_id.empty() ? args_[i].device : args_[i].by_id);
    if (o_.repeat) {
      json::Object failures;
      for (const auto& [kind, count] : p.failures)
        failures.Number(kind, count);
      port.Number("units", p.written + p.failed)
          .Number("written", p.written)
          .Number("failed", p.failed)
          .Add("failures", std::move(failures))
          .Fixed("mean_seconds",
                 p.written > 0 ? p.total_seconds / static_cast<double>(p.written) : 0.0, 3)
          .Fixed("slowest_seconds", p.slowest_seconds, 3);
    }
    if (!o_.log.empty())
      port.Number("unlogged", p.unlogged);
    AddResultFields(port, r);
    entries.Add(std::move(port));
    const bool port_failed =
        o_.repeat ? p.failed > 0 || !p.open_error.empty() : r.exit_code != kExitWritten;
    written += o_.repeat ? p.written : (port_failed ? 0 : 1);
    failed += o_.repeat ? p.failed : (port_failed ? 1 : 0);
    if (port_failed)
      failed_ports.Text(p.port);
  }
  json::Object summary;
  summary.Number("ports", ports_.size())
      .Number(o_.repeat ? "units_written" : "written", written)
      .Number(o_.repeat ? "units_failed" : "failed", failed)
      .Add("failed_ports", std::move(failed_ports));
  if (!o_.log.empty())
    summary.Number("unlogged", Unlogged());
  if (db_) {
    // Part of "unlogged": rows of left-over spools the database refused.
    summary.Number("unlogged_other", other_unlogged_);
    if (any_refused_)
      summary.Text("rejected_file", db_->rejected_path());
  }
  summary.Number("exit_code", exit_code);
  json::Object out;
  out.Add("ports", std::move(entries)).Add("summary", std::move(summary));
  return out.Dump();
}

int Station::Refuse(int code, const std::string& message) {
  Error(message);
  if (o_.one_port != nullptr && o_.json) {
    WriteResult r;
    r.exit_code = code;
    r.result = ResultName(code);
    r.message = message;
    r.file = file_;
    json::Object object;
    AddResultFields(object, r);
    std::fprintf(out_, "%s\n", object.Dump().c_str());
  }
  return code;
}

void Station::ShowOnePort(const WriterSnapshot& snap, std::vector<WriterMessage> messages) {
  cli::Reporter& view = *o_.one_port;
  const auto say = [&] {
    for (const WriterMessage& m : messages) {
      if (m.box)
        view.Box(m.caption, m.text);
      else
        view.Status(m.text);
    }
  };
  // The texts of a start come before its first progress, those of an end after its last.
  const bool ended = snap.writes_ended > 0;
  if (!ended)
    say();
  const bool started = snap.state == WriterState::Waiting || snap.state == WriterState::Writing;
  if ((started || ended) && snap.frames_done != shown_done_) {
    shown_done_ = snap.frames_done;
    view.Progress(snap.frames_done, snap.frames_total, snap.bytes, snap.elapsed);
  }
  if (ended)
    say();
}

void Station::EndOnePort(int code) {
  const PortStatus& p = ports_[0];
  if (!writers_.empty())
    ShowOnePort(p.now, writers_[0]->TakeMessages());
  o_.one_port->Finish();
  // An open error was said when it happened; a box the session showed needs no repeating.
  if (code != kExitWritten && p.open_error.empty() && !p.now.message.empty() &&
      !p.now.message_shown)
    Error(p.now.message);
  if (o_.json) {
    WriteResult r = Result(0);
    r.port = PortLabel(args_[0]);
    if (!p.open_error.empty())
      r.message = r.port + ": " + p.open_error;
    json::Object object;
    AddResultFields(object, r);
    std::fprintf(out_, "%s\n", object.Dump().c_str());
  }
}

int Station::Run(const std::atomic<bool>& stop) {
  // The ports, the image and the log are checked before anything is opened.
  if (const int refused = CheckInputs(); refused >= 0)
    return refused;
  OpenPorts();
  for (;;) {
    wake_.WaitFor(kRedraw);
    if (stop.load() && !stopping_)
      StopAll();
    bool all_finished = true;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      if (!ports_[i].finished)
        FollowPort(i);
      all_finished = all_finished && ports_[i].finished;
    }
    Redraw(all_finished);
    if (all_finished || (stopping_ && Clock::now() - stop_at_ > kStopGrace))
      break;
  }
  CloseAll();
  return Finish(ExitCode());
}

// -1 when the ports, the image and the log can be used; else the exit code, said and done.
int Station::CheckInputs() {
  // Absolute, so that the JSON still names the file where it is read later.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(o_.file, ec);
  file_ = ec || o_.file.empty() ? o_.file : absolute.lexically_normal().string();
  if (const std::string error = ParsePortArgs(o_.ports, args_, o_.language); !error.empty())
    return Refuse(kExitUnusable, error);
  std::string error;
  image_ = LoadStationImage(o_.file, o_.language, error);
  if (!image_)
    return Refuse(kExitUnusable, error);
  if (IsDatabaseUri(o_.log)) {
    std::vector<std::string> notices;
    DatabaseLog::Settings settings{o_.log, o_.schema, o_.station.empty() ? host_ : o_.station,
                                   host_, DefaultSpoolFolder()};
    settings.language = o_.language;
    db_ = std::make_unique<DatabaseLog>(std::move(settings));
    if (db_->Open(error, notices) != 0)
      return Refuse(kExitUnusable, error);
    for (const std::string& notice : notices)
      Error(notice);
  } else if (!o_.log.empty() && !log_.Open(o_.log, error, o_.language)) {
    return Refuse(kExitUnusable, error);
  }
  return -1;
}

// Makes a writer for each port, opens them and starts the first write on each that opened.
void Station::OpenPorts() {
  const std::size_t n = args_.size();
  ports_.resize(n);
  last_tenth_.assign(n, -1);
  shown_state_.assign(n, WriterState::Idle);
  waiting_since_.assign(n, Clock::now());
  writes_seen_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ports_[i].port = args_[i].text;
    WriterSettings s;
    s.number = args_[i].number;
    s.device = args_[i].device;
    s.keep_messages = o_.one_port != nullptr;
    s.timeout_seconds = o_.timeout_seconds;
    s.trace = o_.trace;
    s.language = o_.language;
    // A station never gives up waiting for the next board, so a board that starts and then
    // falls silent is caught by the stall limit, which --timeout sets unless --stall does.
    s.stall_seconds = o_.stall_seconds > 0 || !o_.repeat ? o_.stall_seconds : o_.timeout_seconds;
    s.wait_for_unit = o_.repeat;
    writers_.push_back(MakePortWriter(s, [this] { wake_.Notify(); }));
  }
  std::string error;
  for (std::size_t i = 0; i < n; ++i) {
    if (!writers_[i]->Open(error)) {
      ports_[i].open_error = error;
      ports_[i].finished = true;
      ports_[i].last_code = kExitPortNotOpened;
      Error(PortLabel(args_[i]) + ": " + error);
      WriterSnapshot snap;
      snap.exit_code = kExitPortNotOpened;
      snap.message = error;
      Record(i, snap, "port-not-opened");
      continue;
    }
    // Once per opening, and before the table's first drawing, which then starts below it.
    if (const std::string note = writers_[i]->OpenNote(); !note.empty()) {
      if (o_.one_port != nullptr)
        o_.one_port->Status(note);
      else
        Say("[" + ports_[i].port + "] " + note);
    }
    writers_[i]->Start(image_);
  }
}

// Interrupted, or a reloaded image that cannot be used: every write ends.
void Station::StopAll() {
  stopping_ = true;
  stop_at_ = Clock::now();
  for (auto& w : writers_)
    w->Abort();
}

// Port i, not finished yet: takes its writer's news, records an ended write and starts the
// next unit, and warns once about a port where no controller has ever answered.
void Station::FollowPort(std::size_t i) {
  PortStatus& p = ports_[i];
  p.now = writers_[i]->Snapshot();
  if (o_.one_port != nullptr)
    ShowOnePort(p.now, writers_[i]->TakeMessages());
  if (p.now.frames_sent > 0)
    p.silent = false;  // a controller has answered here after all
  if (p.now.writes_ended > writes_seen_[i]) {
    writes_seen_[i] = p.now.writes_ended;
    WriteEnded(i);
  } else if (p.now.state == WriterState::Lost || (stopping_ && p.now.state == WriterState::Idle)) {
    p.finished = true;
  }
  // A station waits for boards as long as it takes; a port where no controller has
  // answered at all after --timeout is more likely a loose cable than a slow operator.
  if (o_.repeat && !p.finished && !p.silent && p.written + p.failed == 0 &&
      p.now.state == WriterState::Waiting && p.now.frames_sent == 0 &&
      Clock::now() - waiting_since_[i] > std::chrono::duration<double>(o_.timeout_seconds)) {
    p.silent = true;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", o_.timeout_seconds);
    const std::string warning =
        Fill(T("{0}: ни один контроллер не ответил за {1} с; проверьте адаптер, кабель и "
               "плату (ожидание продолжается)"),
             {p.port, seconds});
    if (o_.live)
      closing_words_.push_back("zelmarind-cli: " + warning);
    else
      Error(warning);
  }
  PlainProgress(i);
}

// Port i's write has ended: its result is recorded, and in station mode the next unit starts,
// with the image taken in again if its file changed.
void Station::WriteEnded(std::size_t i) {
  PortStatus& p = ports_[i];
  // A lost adapter ends the write with the interrupted code, as Ctrl+C does; the result
  // tells them apart, since one is a cable to check and the other the operator's doing. A
  // unit written whole before its adapter went (a controller that hangs up after its last
  // board) was written: the loss is only what the port is now.
  const std::string result = p.now.state == WriterState::Lost && p.now.exit_code != kExitWritten
                                 ? "lost"
                                 : ResultName(p.now.exit_code);
  // In station mode a write that ends before its first frame was a wait for a board
  // that never came (the station was stopped): no unit.
  if (!o_.repeat || p.now.frames_sent > 0)
    Record(i, p.now, result);
  p.stopped = stopping_ && p.now.frames_sent == 0 && p.now.state != WriterState::Lost;
  waiting_since_[i] = Clock::now();
  if (!o_.repeat || stopping_ || fatal_ >= 0 || p.now.state == WriterState::Lost) {
    p.finished = true;
    return;
  }
  // Between units is the one moment a changed file may be taken in: never mid-write.
  if (ImageFileChanged(image_->path, image_->write_time)) {
    std::string why;
    if (auto reloaded = LoadStationImage(o_.file, o_.language, why)) {
      image_ = std::move(reloaded);
      Say(T("Образ загружен заново: ") + o_.file);
    } else {
      // Said after the table's last drawing, which would otherwise write over it.
      closing_words_.push_back("zelmarind-cli: " + why);
      fatal_ = kExitUnusable;
      p.finished = true;
      StopAll();
      return;
    }
  }
  writers_[i]->Start(image_);
}

// The database's notices, and on a terminal the table, at most once per kRedraw.
void Station::Redraw(bool all_finished) {
  if (db_)
    TakeDatabaseNews();
  const auto now = Clock::now();
  if (!o_.live || o_.quiet || o_.one_port != nullptr ||
      (now - last_draw_ < kRedraw && !all_finished))
    return;
  winsize size{};
  const std::size_t columns = ::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  drawn_ = DrawTable(err_, ports_, o_.repeat, drawn_, columns, o_.language);
  if (db_) {
    // One more line under the ports: how many results wait for the database.
    std::fprintf(err_, "\r\033[K%s\n",
                 Fill(T("очередь: ждут {0}"), {std::to_string(db_->depth())}).c_str());
    std::fflush(err_);
    ++drawn_;
  }
  last_draw_ = now;
}

void Station::CloseAll() {
  for (auto& w : writers_)
    w->Close();
  if (db_) {
    const std::string left = db_->Close(kStopGrace);
    // Rows refused while the sender finished: the table's last drawing counts them too.
    if (TakeDatabaseNews() && o_.live)
      Redraw(true);
    if (!left.empty())
      Error(left);
  }
}

int Station::ExitCode() const {
  bool any_failed = false;
  for (const PortStatus& p : ports_) {
    any_failed = any_failed || !p.open_error.empty() ||
                 (o_.repeat ? p.failed > 0 : p.last_code != kExitWritten);
  }
  int code = kExitWritten;
  if (fatal_ >= 0) {
    code = fatal_;
  } else if (!o_.repeat && ports_.size() == 1) {
    code = ports_[0].last_code < 0 ? kExitAborted : ports_[0].last_code;
  } else if (!any_failed) {
    code = kExitWritten;
  } else if (stopping_ && !o_.repeat) {
    code = kExitAborted;
  } else {
    code = kExitSomeFailed;
  }
  // Every board may have been written, but a unit missing from the log is a failure of the
  // station all the same.
  if (code == kExitWritten && Unlogged() > 0)
    code = kExitSomeFailed;
  return code;
}

// The last words: the single write's, or the station's summary, what waited for the table's
// last drawing, and the JSON.
int Station::Finish(int code) {
  if (o_.one_port != nullptr) {
    EndOnePort(code);
    return code;
  }
  if (!o_.quiet)
    std::fputs(SummaryText(ports_, o_.repeat, o_.language, other_unlogged_).c_str(), err_);
  if (any_refused_) {
    closing_words_.push_back(
        "zelmarind-cli: " +
        Fill(T("Строки, которые база не приняла, — в файле {0}"), {db_->rejected_path()}));
  }
  for (const std::string& words : closing_words_)
    std::fprintf(err_, "%s\n", words.c_str());
  std::fflush(err_);
  if (o_.json)
    std::fprintf(out_, "%s\n", Json(code).c_str());
  return code;
}
}  // namespace

int RunStation(const StationOptions& options, const std::atomic<bool>& stop, std::FILE* out,
               std::FILE* err) {
  Station station(options, out, err);
  return station.Run(stop);
}

}  // namespace zelmarind::station
