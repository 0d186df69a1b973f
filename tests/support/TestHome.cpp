// Built into every test program: a test run by hand keeps its settings and
// data in the same home below the build folder as under ctest. Without it a
// window test run from a shell would draw addresses from the user's own MAC
// ledger and write to the user's session log.
//
// Each run starts from an empty home, as under ctest: a ledger or session log
// left by the run before would change what the tests see, so a test run
// twice by hand would fail where ctest passes.

#include <QByteArray>

#include <filesystem>
#include <system_error>

namespace {

const bool kHomeSet = [] {
    std::error_code ignored; // a home that cannot be emptied shows in the tests that need it so
    std::filesystem::remove_all(FUSEMARK_TEST_HOME, ignored);
    qputenv("XDG_CONFIG_HOME", QByteArray(FUSEMARK_TEST_HOME "/config"));
    qputenv("XDG_DATA_HOME", QByteArray(FUSEMARK_TEST_HOME "/data"));
    return true;
}();

} // namespace
