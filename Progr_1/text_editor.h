// Showing the dump in the desktop's program for text files.
//
// Main thread only. Nothing throws: a desktop with no program for text files is told to the
// operator in a box that names the dump, so it can still be opened by hand.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

#include "Progr_1/message_boxes.h"

namespace zelmarind {

// Hands a file to the desktop; false when no program took it.
using UrlOpener = std::function<bool(const QUrl& url)>;
bool OpenWithDesktop(const QUrl& url);

// The box text when no program takes the dump at `path`.
QString NoTextEditorText(const QString& path);

// Opens the file at `path` (a full path) with `open`; when that fails, says so through `box`.
void OpenDumpInEditor(const QString& path, const BoxPresenter& box,
                      const UrlOpener& open = OpenWithDesktop);

}  // namespace zelmarind
