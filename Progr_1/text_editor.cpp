#include "Progr_1/text_editor.h"

#include <QDesktopServices>

#include "Progr_1/window_texts.h"

namespace zelmarind {

// The full path as a file URL, never a shell line.
bool OpenWithDesktop(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

QString NoTextEditorText(const QString& path, Language language) {
  return QString::fromUtf8(Tr(language, window_texts::kNoTextEditor)).arg(path);
}

void OpenDumpInEditor(const QString& path, const BoxPresenter& box, const UrlOpener& open,
                      Language language) {
  if (open(QUrl::fromLocalFile(path)))
    return;
  box(QMessageBox::Information, QStringLiteral("Zelmarind"), NoTextEditorText(path, language));
}

}  // namespace zelmarind
