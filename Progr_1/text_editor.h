// Showing the dump in the desktop's program for text files.
//
// Main thread only. Nothing throws: a desktop with no program for text files is told to the
// operator in a box that names the dump, so it can still be opened by hand.
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/text_editor.h is private to Progr_1/"
#endif

#include <QString>
#include <QUrl>
#include <functional>

#include "Progr_1/message_boxes.h"
#include "texts/language.h"

namespace zelmarind {

// Hands a file to the desktop; false when no program took it.
using UrlOpener = std::function<bool(const QUrl& url)>;
bool OpenWithDesktop(const QUrl& url);

// The box text in `language` when no program takes the dump at `path`.
QString NoTextEditorText(const QString& path, Language language = Language::kRussian);

// Opens the file at `path` (a full path) with `open`; when that fails, says so through `box`
// in `language`.
void OpenDumpInEditor(const QString& path, const BoxPresenter& box,
                      const UrlOpener& open = OpenWithDesktop,
                      Language language = Language::kRussian);

}  // namespace zelmarind
