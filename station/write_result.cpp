/*
 * Maps a write's exit code to the fixed name that people's texts and the JSON start from, and
 * copies a WriteResult into a JSON object field by field, leaving out the message and the port
 * when they are empty.
 */
#include "station/write_result.h"

#include "cli/cli_messages.h"
#include "cli/json_writer.h"
#include "link/exit_codes.h"

namespace zelmarind::station {

const char* ResultName(int exit_code) {
  switch (exit_code) {
    case kExitWritten:
      return "written";
    case kExitNoAnswer:
      return "no-answer";
    case kExitVersionRefused:
      return "version-refused";
    case kExitAborted:
      return "aborted";
    case kExitUnusable:
      return "unusable";
    case kExitPortNotOpened:
      return "port-not-opened";
    case kExitStalled:
      return "stalled";
    default:
      return "failed";
  }
}

void AddResultFields(json::Object& o, const WriteResult& r) {
  // The name is taken from the result itself, not derived from the code, so one that ResultName
  // cannot return, such as "lost", is kept.
  o.Text("result", r.result).Number("exit_code", r.exit_code);
  if (!r.message.empty())
    o.Text("message", r.message);
  o.Number("frames", r.frames_sent)
      .Number("frames_total", r.frames_total)
      .Number("bytes", r.bytes)
      .Fixed("seconds", r.seconds, 3)
      .Number("retries", r.retries)
      .Number("image_version", static_cast<unsigned>(r.image_version))
      .Text("image_sum", cli::SumText(r.image_sum));
  if (!r.port.empty())
    o.Text("port", r.port);
  o.Text("file", r.file);
}

}  // namespace zelmarind::station
