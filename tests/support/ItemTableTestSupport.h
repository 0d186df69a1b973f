#pragma once

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <functional>

#include "items/ui/CItemTable.h"
#include "link/COnInfoListener.h"

// Stands in for the main window: the three list operations go to a real
// CItemTable, everything else is inert.
class TableListener : public COnInfoListener
{
public:
    explicit TableListener(CItemTable *table) : m_table(table) {}

    void OnGetListItem(ListItemContent &out, int row) override
    {
        ++gets;
        m_table->GetListItem(out, row);
    }
    void OnModifyListItem(ListItemContent content, int row) override
    {
        ++modifies;
        m_table->ModifyListItem(content, row);
    }
    void OnInsertListItem(ListItemContent content, int row) override
    {
        ++inserts;
        m_table->InsertListItem(content, row);
    }

    void OnGetComport(QString &, LineSettings &) override {}
    void OnSetComport(QString, LineSettings) override {}
    CommandCode OnGetCommand() override { return CommandCode(0); }
    void OnGetWriteData(uint8_t *, int32_t &length) override { length = 0; }
    void OnGetReadRange(uint16_t &first, uint16_t &last) override { first = last = 0; }
    void OnReadData(uint16_t, uint16_t, const uint8_t *, int) override {}
    void OnReserved(uint32_t) override {}
    void OnCommandResult(CommandCode, int32_t) override {}

    int gets = 0;
    int modifies = 0;
    int inserts = 0;

private:
    CItemTable *m_table;
};

// Answers the next modal dialog or popup menu of type D: once it is the active
// popup or modal widget, handle() runs on it and must close it (click OK, press
// Escape, pick an action). Stops looking when destroyed, so a dialog that never
// opens leaves nothing behind.
template <typename D>
class ModalDriver
{
public:
    explicit ModalDriver(std::function<void(D *)> handle)
        : m_timer(new QTimer)
    {
        m_timer->setInterval(5);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this, handle] {
            QWidget *active = QApplication::activePopupWidget();
            if (!active)
                active = QApplication::activeModalWidget();
            if (auto *dialog = qobject_cast<D *>(active)) {
                m_timer->stop();
                ++m_runs;
                handle(dialog);
            }
        });
        m_timer->start();
    }
    ~ModalDriver() { delete m_timer; }
    ModalDriver(const ModalDriver &) = delete;
    ModalDriver &operator=(const ModalDriver &) = delete;

    int runs() const { return m_runs; }

private:
    QTimer *m_timer;
    int m_runs = 0;
};
