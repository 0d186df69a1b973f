#pragma once

#include <QString>

class ItemRows;
class QWidget;

// "Load Public Key(.hex)": lets the user pick a key file and puts its key into
// the OTP_SECURE_PUBKEY rows, telling the user in message boxes over parent
// what went wrong. Runs on the GUI thread. Returns the key file's path when
// its key went into the table, else an empty text.
QString LoadPublicKeyCommand(QWidget *parent, ItemRows &rows);
