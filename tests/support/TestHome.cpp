// Built into every test program: a test run by hand keeps its settings and
// data in the same home below the build folder as under ctest. Without it a
// window test run from a shell would draw addresses from the user's own MAC
// ledger and write to the user's session log.

#include <QByteArray>

namespace {

const bool kHomeSet = [] {
    qputenv("XDG_CONFIG_HOME", QByteArray(FUSEMARK_TEST_HOME "/config"));
    qputenv("XDG_DATA_HOME", QByteArray(FUSEMARK_TEST_HOME "/data"));
    return true;
}();

} // namespace
