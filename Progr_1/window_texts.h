// Texts the window shows itself; the transfer's and the port's texts live in texts/.
#pragma once

namespace zelmarind::window_texts {

inline constexpr const char* kCaption = "Zelmarind VELT-7";
inline constexpr const char* kFileLabel = "Файл : ";
inline constexpr const char* kVersionLabel = "Ver";
inline constexpr const char* kGaugeHint = "Записано процентов";

inline constexpr const char* kOpenHint = "Читать файл в буфер";
inline constexpr const char* kSaveHint = "Сохранить буфер в файл";
inline constexpr const char* kBurnHint = "Передать СОД в ЖКЛ";
inline constexpr const char* kChipHint = "Выбор чипа";
inline constexpr const char* kReadHint = "Считать чип в буфер";
inline constexpr const char* kEquHint = "Сравнить буфер и чип";
inline constexpr const char* kViewHint = "Просмотреть буфер";
inline constexpr const char* kAbortHint = "Прервать операцию";
inline constexpr const char* kPortHint = "Выбор последовательного порта";

inline constexpr const char* kBadPort = "Неверно задан COM порт";
inline constexpr const char* kChoosePort = "Выберите свободный COM порт";
// A port that went away under the window: {0} the COM and its device, {1} the system's reason.
inline constexpr const char* kLostWriting = "Порт {0} пропал во время записи: {1}";
inline constexpr const char* kLostIdle = "Порт {0} пропал: {1}";
// Below a failed open: the shortcut of the assign dialog.
inline constexpr const char* kAssignShortcut = "Ctrl+P: назначить устройство";
// Read and compare have no transfer of their own: they would write the image instead.
inline constexpr const char* kUnsupported = "Операция не поддерживается";

inline constexpr const char* kOpenFilter = "бинарный (*.bin);;HEX intel (*.hex)";
inline constexpr const char* kOpenFolder = "C:\\ORVO_WIN\\HEX";

inline constexpr const char* kSaveFilter = "Бинарный (*.bin)";
inline constexpr const char* kSaveFolder = "C:\\ORVO_WIN";
inline constexpr const char* kSaveName = "temp.bin";

// Followed by the time of day of the reload.
inline constexpr const char* kReloaded = "File Reloaded in ";

}  // namespace zelmarind::window_texts
