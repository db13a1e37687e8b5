// The line trace's words to the operator: why it could not open, and why it stopped. The
// trace's own lines are machine-read and stay in English.
#pragma once

namespace zelmarind {

// {0}: the reason, worded.
inline constexpr const char* kTraceCannotOpen = "Не удаётся открыть файл трассы: {0}";
// {0}: the trace's path, {1}: its limit in bytes.
inline constexpr const char* kTraceReachedLimit =
    "трасса {0} дошла до своего предела, {1} Б, и дальше не пишется (об этом "
    "говорит её последняя строка)";
// {0}: the trace's path, {1}: the system's reason.
inline constexpr const char* kTraceStopped = "трасса {0} остановлена: не удаётся записать: {1}";
inline constexpr const char* kTraceShortWrite = "записано не всё (диск полон?)";

}  // namespace zelmarind
