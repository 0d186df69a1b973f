#pragma once

#include <QString>
#include <atomic>

// What the pane shows of a step the operator stopped (Stop while connecting,
// reading or letting a unit go): the link's own lines keep their words, but
// a failure among them is no failure of the unit, so it is shown in the
// neutral colour and one "Stopped" line follows the first of them; until the
// stop's own end. A write stopped on its way may have burnt the unit: its
// failure stays red, so a stop is not raised for it. Raised on the GUI
// thread, read by the worker as it reports.
class OperatorStop
{
public:
    void Raise() { m_state.store(State::Raised); }
    void End() { m_state.store(State::No); }

    // Shows one line of the link through post(text, level).
    template <typename Post>
    void Show(const QString &line, int level, Post &&post)
    {
        if (level != 2 || m_state.load() == State::No) {
            post(line, level);
            return;
        }
        post(line, 1);
        if (m_state.exchange(State::Told) == State::Raised)
            post(QStringLiteral("Stopped"), 1);
    }

private:
    enum class State { No, Raised, Told };
    std::atomic<State> m_state{State::No};
};
