// What the program tells about itself beyond its options: the lines of
// --version and the environment variables that its layers read.
#include <string>
#include <vector>

#include "gis_private.h"

namespace {

// Added once and never destroyed: the help may be printed at any point.
std::vector<const char *> &version_texts() {
    static std::vector<const char *> *const texts = new std::vector<const char *>;
    return *texts;
}

std::vector<korvane_gis::environment_variable> &variables() {
    static auto *const all = new std::vector<korvane_gis::environment_variable>;
    return *all;
}

// The OpenMP version this library was compiled for: _OPENMP is the year and
// month of the OpenMP release that the compiler implements, named here by its
// version where known.
std::string openmp_version() {
    static constexpr struct {
        long date;
        const char *version;
    } releases[] = {
        {200505, "2.5"}, {200805, "3.0"}, {201107, "3.1"}, {201307, "4.0"}, {201511, "4.5"},
        {201811, "5.0"}, {202011, "5.1"}, {202111, "5.2"}, {202411, "6.0"},
    };
    for (const auto &release : releases)
        if (release.date == _OPENMP)
            return std::string("OpenMP ") + release.version;
    return "OpenMP " + std::to_string(_OPENMP);
}

} // namespace

void G_add_version_text(const char *text) {
    if (text != nullptr)
        version_texts().push_back(text);
}

void G_add_environment_variable(const char *name, const char *description) {
    if (name != nullptr)
        variables().push_back({name, description});
}

namespace korvane_gis {

std::string version_text() {
    std::string text;
    for (const char *line : version_texts())
        text += std::string(line) + "\n";
    return text + openmp_version() + "\n";
}

const std::vector<environment_variable> &environment_variables() { return variables(); }

} // namespace korvane_gis
