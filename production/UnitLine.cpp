#include "production/UnitLine.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>

#include <mutex>

#include "items/ItemRows.h"
#include "link/LinkWorker.h"
#include "threading/ThreadHandover.h"
#include "production/UnitSupply.h"

// What the line and its job on the worker share: the job may outlive the line.
struct UnitLine::Shared
{
    Shared() : context(new QObject) {}
    // Whichever thread lets go last: the context goes on its own thread.
    ~Shared()
    {
        if (QThread::currentThread() == context->thread())
            delete context;
        else
            context->deleteLater();
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false}; // the run is between its look at the unit and its write's fate
    std::atomic<bool> abandon{false}; // a second stop: the unit's answer to being let go is not awaited
    QObject *context; // lives on the line's thread; what the job tells is posted to it
    std::mutex lock;
    UnitLine *line; // under lock, null once the line is gone
    std::weak_ptr<UnitSupply> supply; // under lock: the run's, told of a stop
    std::vector<std::shared_ptr<UnitSupply>> values; // under lock: the per-unit values' supplies
    Handlers handlers; // the line's thread only

    // Posts work to the line's thread unless the line is gone.
    template <typename F>
    void Tell(F &&work)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (line)
            PostTo(context, std::forward<F>(work));
    }

    // The step under way ends, and so does a wait for the ledger.
    void Stop()
    {
        stop = true;
        std::shared_ptr<UnitSupply> running;
        std::vector<std::shared_ptr<UnitSupply>> valueSupplies;
        {
            std::lock_guard<std::mutex> guard(lock);
            running = supply.lock();
            valueSupplies = values;
        }
        if (running)
            running->SetStopped(true);
        for (const std::shared_ptr<UnitSupply> &value : valueSupplies)
            value->SetStopped(true);
    }
};

namespace {

class RunEvents final : public UnitRunEvents
{
public:
    using Tell = std::function<void(std::function<void()>)>;
    RunEvents(UnitLine::Handlers handlers, Tell tell, std::atomic<bool> &writing)
        : m_handlers(std::move(handlers)), m_tell(std::move(tell)), m_writing(writing)
    {
    }

    void OnWriteUnderWay(bool underWay) override { m_writing = underWay; }
    void OnStep(UnitStep step) override
    {
        if (m_handlers.step)
            m_tell([step, handler = m_handlers.step] { handler(step); });
    }
    void OnNote(const QString &text, int level) override
    {
        if (m_handlers.note)
            m_handlers.note(text, level);
    }
    bool MayBurn(QString &why) override { return !m_handlers.mayBurn || m_handlers.mayBurn(why); }

private:
    UnitLine::Handlers m_handlers;
    Tell m_tell;
    std::atomic<bool> &m_writing;
};

// Qt's strings and arrays share their data between copies and free it with
// whichever copy goes last. What goes to the run is copied whole here, on
// the line's thread, so that nothing the run lets go of on the worker's
// thread is shared with what this thread keeps (the window's table, its
// settings), and each thread frees only its own.
QString Own(const QString &text) { return text.isNull() ? QString() : QString(text.constData(), text.size()); }

QByteArray Own(const QByteArray &bytes) { return QByteArray(bytes.constData(), bytes.size()); }

UnitPlan Own(const UnitPlan &plan)
{
    UnitPlan own = plan;
    own.rows = MemoryItemRows();
    for (int row = 0; row < plan.rows.rowCount(); ++row) {
        own.rows.insertRow(row);
        for (int column = 0; column < kColumnCount; ++column)
            own.rows.setText(row, column, Own(plan.rows.text(row, column)));
        own.rows.setTicked(row, plan.rows.isTicked(row));
    }
    own.request.rangeRefusal = Own(plan.request.rangeRefusal);
    own.request.recordPath = Own(plan.request.recordPath);
    own.request.logPath = Own(plan.request.logPath);
    own.request.port = Own(plan.request.port);
    own.setting.portName = Own(plan.setting.portName);
    own.job = Own(plan.job);
    own.operatorId = Own(plan.operatorId);
    for (PerUnitSource &source : own.perUnit) {
        source.row = Own(source.row);
        source.path = Own(source.path);
        source.sha256 = Own(source.sha256);
        source.pattern = Own(source.pattern);
        source.code = Own(source.code);
        QStringList values;
        for (const QString &value : source.values)
            values << Own(value);
        source.values = values;
    }
    return own;
}

LastUnit Own(const LastUnit &last)
{
    LastUnit own;
    own.macs = QVector<uint64_t>(last.macs.cbegin(), last.macs.cend());
    own.first = last.first;
    own.before = Own(last.before);
    own.after = Own(last.after);
    return own;
}

} // namespace

UnitLine::UnitLine() : m_shared(std::make_shared<Shared>()) { m_shared->line = this; }

UnitLine::~UnitLine()
{
    m_shared->Stop();
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->line = nullptr;
}

void UnitLine::SetHandlers(Handlers handlers) { m_shared->handlers = std::move(handlers); }

bool UnitLine::Start(LinkWorker &worker, const UnitPlan &plan, std::shared_ptr<UnitSupply> supply, bool again)
{
    if (m_busy)
        return false;
    m_shared->stop = false;
    m_shared->abandon = false;
    if (supply)
        supply->SetStopped(false);
    std::vector<std::shared_ptr<UnitSupply>> values;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->supply = supply;
        values = m_shared->values;
    }
    for (const std::shared_ptr<UnitSupply> &value : values)
        value->SetStopped(false);
    std::shared_ptr<Shared> shared = m_shared;
    // The line's memory goes with the job as a value; a press forgets it.
    LastUnit last;
    if (!again)
        last = Own(m_last);
    const Handlers handlers = shared->handlers;
    m_busy = worker.Post([shared, plan = Own(plan), supply, values, last, handlers](LinkSession &link) mutable {
        UnitOutcome outcome;
        {
            // The job's own copies go before the outcome is handed over, so
            // that the line's thread, which takes it, frees what is shared
            // with them after they are gone.
            const UnitPlan runPlan = std::move(plan);
            const LastUnit runLast = std::move(last);
            RunEvents events(
                handlers, [shared](std::function<void()> work) { shared->Tell(std::move(work)); }, shared->writing);
            UnitRun run(link, supply.get(), events, shared->stop, shared->abandon);
            QVector<UnitSupply *> valueSupplies;
            for (const std::shared_ptr<UnitSupply> &value : values)
                valueSupplies << value.get();
            run.SetValueSupplies(valueSupplies);
            outcome = run.Run(runPlan, runLast.Empty() ? nullptr : &runLast);
        }
        supply.reset();
        values.clear();
        shared->Tell([shared, outcome = std::move(outcome)] {
            // Posted work runs on the line's thread, where the line ends:
            // it is there or it is not.
            UnitLine *const line = shared->line;
            if (!line)
                return;
            line->m_busy = false;
            // A unit tried is the one the line knows next; a unit still in
            // the fixture stays the one it knew until it has been seen to
            // leave (see UnitRun::Run).
            if (outcome.attempted || outcome.stillThere)
                line->m_last = outcome.unit;
            if (shared->handlers.done)
                shared->handlers.done(outcome);
        });
        // The told work holds the shared state now: it ends on the line's thread.
        shared.reset();
    });
    return m_busy;
}

UnitOutcome UnitLine::Run(LinkWorker &worker, const UnitPlan &plan, std::shared_ptr<UnitSupply> supply, bool again)
{
    UnitOutcome result;
    QEventLoop loop;
    bool ended = false;
    const std::function<void(const UnitOutcome &)> told = m_shared->handlers.done;
    m_shared->handlers.done = [&](const UnitOutcome &outcome) {
        result = outcome;
        ended = true;
        loop.quit();
    };
    const bool started = Start(worker, plan, std::move(supply), again);
    if (started && !ended)
        loop.exec();
    m_shared->handlers.done = told;
    if (started && told)
        told(result);
    return result;
}

void UnitLine::Stop() { m_shared->Stop(); }

void UnitLine::SetValueSupplies(std::vector<std::shared_ptr<UnitSupply>> values)
{
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->values = std::move(values);
}

void UnitLine::StopLettingGo()
{
    m_shared->abandon = true;
    m_shared->Stop();
}

void UnitLine::Flush() { QCoreApplication::sendPostedEvents(m_shared->context, QEvent::MetaCall); }

bool UnitLine::WriteUnderWay() const { return m_busy && m_shared->writing.load(); }
