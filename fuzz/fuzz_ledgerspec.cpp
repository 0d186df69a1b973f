// The reading of a ledger text (a file path or a libpq URI), which takes
// whatever an operator types or a settings file holds.
#include <QSet>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "ledger/LedgerSpec.h"

namespace {

// A refusal never repeats the text it refuses (which may hold a password):
// it is one of a few fixed sentences. One made from the input would make
// this set grow with every new input.
constexpr int kMostRefusals = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QSet<QString> refusals;
    const QString text = FuzzText(std::string(reinterpret_cast<const char *>(data), size));
    LedgerSpec spec;
    QString error;
    if (!ParseLedgerSpec(text, spec, error)) {
        FUZZ_CHECK(!error.isEmpty());
        FUZZ_CHECK(spec.password.isEmpty() && spec.path.isEmpty());
        refusals.insert(error);
        FUZZ_CHECK(refusals.size() <= kMostRefusals);
        return 0;
    }
    FUZZ_CHECK(error.isEmpty());
    if (spec.kind != LedgerSpec::Postgres)
        return 0;
    // What is shown and kept in the settings names the same ledger when it
    // is read back, and holds no password.
    const QString shown = spec.Display();
    LedgerSpec again;
    FUZZ_CHECK(ParseLedgerSpec(shown, again, error));
    FUZZ_CHECK(again.Display() == shown);
    FUZZ_CHECK(again.password.isEmpty());
    FUZZ_CHECK(again.host == spec.host && again.port == spec.port && again.user == spec.user);
    FUZZ_CHECK(again.database == spec.database && again.options == spec.options);
    return 0;
}
