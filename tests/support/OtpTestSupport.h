#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A unit's 256 OTP bytes from "byte:hex ..." (each hex run placed from that
// byte address on), every other byte 0: "32:02 52:100000000002".
inline QByteArray OtpFromSpec(const QString &spec)
{
    QByteArray otp(256, '\0');
    for (const QString &part : spec.split(u' ', Qt::SkipEmptyParts)) {
        const QByteArray bytes = QByteArray::fromHex(part.section(u':', 1).toLatin1());
        otp.replace(part.section(u':', 0, 0).toInt(), bytes.size(), bytes);
    }
    return otp;
}
