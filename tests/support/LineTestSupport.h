#pragma once

// What the units of a production line and the files of their run hold, as
// the tests of several ports read them: the virtual devices' writes, the
// record file and the JSON log.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "sim/VirtualDevice.h"

// A virtual device on a production line (each disconnect brings the next
// blank unit), started and announcing every announceMs; null with error when
// it would not start.
inline std::unique_ptr<VirtualDevice> StartedLineDevice(int announceMs, QString *error = nullptr)
{
    auto device = std::make_unique<VirtualDevice>();
    device->SetAnnounceIntervalMs(announceMs);
    device->SetProductionLine(true);
    return device->Start(error) ? std::move(device) : nullptr;
}

// The address at OTP bytes offset..offset+5, lowest byte first.
inline uint64_t MacAt(const QByteArray &otp, int offset)
{
    uint64_t mac = 0;
    for (int i = 5; i >= 0; --i)
        mac = (mac << 8) | uint8_t(otp.at(offset + i));
    return mac;
}

// Each unit's OTP as it left the line: a unit comes blank, so it holds
// exactly what its writes set.
inline QVector<QByteArray> UnitOtps(const VirtualDevice &device)
{
    QVector<QByteArray> units;
    for (const VirtualDeviceWrite &write : device.AcceptedWrites()) {
        while (units.size() < write.unit)
            units << QByteArray(256, '\0');
        QByteArray &otp = units[write.unit - 1];
        for (int i = 0; i < write.data.size(); ++i)
            otp[write.first + i] = char(otp.at(write.first + i) | write.data.at(i));
    }
    return units;
}

// The record file's lines as addresses; false when any line is not whole.
inline bool RecordedMacs(const QString &path, QVector<uint64_t> &macs)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = file.readAll();
    if (!all.isEmpty() && !all.endsWith("\r\n"))
        return false;
    static const QRegularExpression line(QStringLiteral("^([0-9a-f]{2})( : [0-9a-f]{2}){5}$"));
    for (const QByteArray &text : all.split('\n')) {
        if (text.isEmpty())
            continue;
        const QString trimmed = QString::fromLatin1(text.chopped(1));
        if (!text.endsWith('\r') || !line.match(trimmed).hasMatch())
            return false;
        QStringList bytes = trimmed.split(QStringLiteral(" : "));
        std::reverse(bytes.begin(), bytes.end());
        macs << bytes.join(QString()).toULongLong(nullptr, 16);
    }
    return true;
}

// The log's lines as objects; false when any line is not a whole one.
inline bool LogLines(const QString &path, QVector<QJsonObject> &lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = file.readAll();
    if (!all.isEmpty() && !all.endsWith('\n'))
        return false;
    for (const QByteArray &text : all.split('\n')) {
        if (text.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        if (error.error != QJsonParseError::NoError)
            return false;
        lines << document.object();
    }
    return true;
}
