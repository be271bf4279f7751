// Fuzz target of the command-line parser: the input bytes are split into
// words on NUL and newline, and parsed against the module's own options. The
// parser must never crash; it accepts a line or refuses it with a nonzero
// result, and what it accepts must be a command line the module can run, its
// flag set exactly when it was given.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gis.h"
#include "gis_private.h"
#include "module_options.h"

namespace {

const module_options &options() {
    static const module_options opt = define_module_options();
    return opt;
}

// The eight format words, written out here rather than read from the option
// record the parser checks against, so that a fault in either shows.
bool is_format_word(std::string_view value) {
    for (const char *word :
         {"auto", "degree", "45degree", "power2", "taudem", "saga", "whitebox", "custom"})
        if (value == word)
            return true;
    return false;
}

// An answer that the parser let through: present and not empty.
bool answered(const Option *option) {
    return option->answer != nullptr && option->answer[0] != '\0';
}

// Whether a word gives the module's flag `key`: a dash and one or more of
// the flags' letters (m, o), among them the key.
bool gives_flag(const std::string &word, char key) {
    return word.size() >= 2 && word[0] == '-' &&
           word.find_first_not_of("mo", 1) == std::string::npos &&
           word.find(key, 1) != std::string::npos;
}

void check_accepted(const module_options &opt, const std::vector<std::string> &words) {
    if (!answered(opt.input) || !answered(opt.output) || !answered(opt.format))
        std::abort(); // a required option without an answer
    if (!is_format_word(opt.format->answer))
        std::abort(); // a format word outside the allowed values
    if (opt.encoding->answer != nullptr && opt.encoding->answer[0] == '\0')
        std::abort();
    if (!answered(opt.nprocs))
        std::abort(); // the thread count keeps its default at least
    errno = 0;
    char *end = nullptr;
    const long threads = std::strtol(opt.nprocs->answer, &end, 10);
    if (*end != '\0' || errno == ERANGE || threads < INT_MIN || threads > INT_MAX)
        std::abort(); // not an integer of 32 bits
    if (opt.memory->answer != nullptr) {
        errno = 0;
        const long megabytes = std::strtol(opt.memory->answer, &end, 10);
        if (opt.memory->answer[0] == '\0' || *end != '\0' || errno == ERANGE ||
            megabytes < INT_MIN || megabytes > INT_MAX)
            std::abort(); // memory= given, and not an integer of 32 bits
    }
    if (std::strcmp(opt.input->answer, opt.output->answer) == 0)
        std::abort(); // the output would replace the input
    if (G_recreate_command() == nullptr)
        std::abort();
    bool metres = false;
    bool outlets = false;
    for (const std::string &word : words) {
        metres = metres || gives_flag(word, 'm');
        outlets = outlets || gives_flag(word, 'o');
    }
    if (opt.metres->answer != (metres ? 1 : 0) || opt.outlets->answer != (outlets ? 1 : 0))
        std::abort(); // a flag set without being given, or given and not set
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    G_gisinit("uflen");
    options();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Words split on NUL and newline; "--help", "--version" and "--man-page"
    // print and end the process by design, so they are left out. A bounded number of words keeps
    // each run short.
    std::vector<std::string> words = {"uflen"};
    std::string word;
    const auto finish_word = [&] {
        if (word != "--help" && word != "--version" && word != "--man-page" && words.size() < 64)
            words.push_back(word);
        word.clear();
    };
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n')
            finish_word();
        else
            word.push_back(c);
    }
    if (!word.empty())
        finish_word();

    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &text : words)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    korvane_gis::reset_parser_state();
    const int result = G_parser(static_cast<int>(words.size()), argv.data());
    if (result == 0) {
        check_accepted(options(), words);
        if (G_set_omp_num_threads(options().nprocs) < 1)
            std::abort();
    }
    return 0;
}
