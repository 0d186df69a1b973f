#pragma once

#include "items/workbook/WorkbookReader.h"

#include <QHash>

class QFile;
class QuaZip;

// An Office Open XML workbook (.xlsx): a ZIP package whose parts are read with
// QXmlStreamReader. Every part is read whole into memory under a size cap, no
// document type declaration is accepted (so no entity can expand or reach out),
// and every index the file holds is checked before use.
class XlsxReader : public WorkbookReader
{
public:
    ~XlsxReader() override;

    // file: the workbook, open for reading; the reader keeps it.
    static std::unique_ptr<WorkbookReader> open(std::unique_ptr<QFile> file, QString &error);

    QStringList sheetNames() const override;
    bool readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error) override;

    // The most a single part may unpack to.
    static constexpr qint64 kMaxPartBytes = 32 * 1024 * 1024;

private:
    struct Relationship {
        QString type;
        QString target; // package path, no leading slash
    };
    struct Sheet {
        QString name;
        QString relationshipId;
    };

    XlsxReader();
    bool readPart(const QString &partName, QByteArray &data, QString &error);
    bool readRelationships(const QString &partName, QHash<QString, Relationship> &relationships,
                           QString &error);
    bool readSharedStrings(QStringList &strings, QString &error);

    std::unique_ptr<QFile> m_file; // outlives m_zip, which reads it
    std::unique_ptr<QuaZip> m_zip;
    QString m_workbookPart;
    QVector<Sheet> m_sheets;
    QHash<QString, Relationship> m_workbookRelationships;
};
