// What the stand-in spreadsheet does to the workbook that libxlsxwriter
// wrote, which can anchor a picture only between two cells.
#pragma once

#include <QList>
#include <QSize>
#include <QString>

namespace standin {

// Rewrites the workbook at path so that every picture of its drawing is
// anchored at its top-left cell alone, with its extent: sizes[i], in
// pixels at 96 dots per inch, for the drawing's i-th picture. An empty
// answer is success, anything else says what failed; the file is then
// left as it was.
QString anchorPicturesAtOneCell(const QString &path, const QList<QSize> &sizes);

} // namespace standin
