#include "Progr_1/text_editor.h"

#include <QDesktopServices>

namespace zelmarind {

// The full path as a file URL, never a shell line.
bool OpenWithDesktop(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

QString NoTextEditorText(const QString& path) {
  return QStringLiteral("No program is set up to open text files. The dump is in %1").arg(path);
}

void OpenDumpInEditor(const QString& path, const BoxPresenter& box, const UrlOpener& open) {
  if (open(QUrl::fromLocalFile(path)))
    return;
  box(QMessageBox::Information, QStringLiteral("Zelmarind"), NoTextEditorText(path));
}

}  // namespace zelmarind
