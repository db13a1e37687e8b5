// Every text the operator reads about a transfer and a port, for both front ends. The core
// reports events and outcomes; the words live here. Texts are UTF-8 and are the Russian source
// texts: a front end shows them through Tr (texts/language.h) in its language.
#pragma once

namespace zelmarind {

namespace texts {

// A folder given where an image file was asked for: both front ends' refusal of it.
inline constexpr const char* kFolderNotImage = "{0} — папка, а не файл образа";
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
// The frames sent so far ({0}) of all ({1}).
inline constexpr const char* kFramesSent = "Передано пакетов {0} из {1}";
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

// The port's failures. PortErrorTitle (port_error_texts.h) is one of the first five.
namespace port_texts {
inline constexpr const char* kAlreadyOpen = "Port Already Open";
inline constexpr const char* kNotCorrectly = "The port is not correctly";
inline constexpr const char* kDoesNotExist = "The port does not exist";
inline constexpr const char* kAlreadyIsOpen = "The port already is open";
inline constexpr const char* kCannotOpen = "The port cannot be opened";
inline constexpr const char* kWriteError = "Ошибка записи в порт";
inline constexpr const char* kWriteErrorCaption = "Ошибка потока";
}  // namespace port_texts

}  // namespace zelmarind
