#pragma once

#include <QLineEdit>

// An edit that lets through only typed characters of one kind. Pasted text and
// control characters are never filtered; a refused character is simply dropped.
class CLimitEdit : public QLineEdit
{
    Q_OBJECT

public:
    enum Kind : int {
        kKindAny = 0,
        kKindHex = 3,     // 0-9, A-F, a-f
        kKindDecimal = 4  // 0-9
    };

    explicit CLimitEdit(QWidget *parent = nullptr);

    // kind: 3 hex digits, 4 decimal digits, anything else lets everything
    // through. limit: above 0, no typed character once the whole text holds
    // that many.
    void SetLimit(int kind, int limit);
    int Kind() const { return m_kind; }
    int Limit() const { return m_limit; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool accepts(QChar c) const;

    int m_kind = kKindAny;
    int m_limit = 0;
};
