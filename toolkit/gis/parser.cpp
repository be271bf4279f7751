// The command-line parser: key=value words in any order, the module's
// single-letter flags and the toolkit flags, the checks on every answer, the
// refusal of an output that exists or that is the input, and the command
// line as given.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gis_private.h"

using korvane_gis::format_text;

namespace {

// The command line and the answers given on it, kept until the process has
// ended (never destroyed); a deque never moves its elements.
std::string &command_line() {
    static std::string *const text = new std::string;
    return *text;
}

std::deque<std::string> &given_answers() {
    static std::deque<std::string> *const answers = new std::deque<std::string>;
    return *answers;
}

std::string quoted_for_shell(std::string_view word) {
    static constexpr std::string_view safe =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(safe) == std::string_view::npos)
        return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

Option *find_option(std::string_view key) {
    for (Option *option : korvane_gis::defined_options())
        if (option->key != nullptr && key == option->key)
            return option;
    return nullptr;
}

Flag *find_flag(char key) {
    for (Flag *flag : korvane_gis::defined_flags())
        if (flag->key == key)
            return flag;
    return nullptr;
}

// A word of module flags: "-" and one or more letters, each the key of a
// defined flag ("-m", or "-mx" for -m and -x together). False when one of
// the letters names no flag; then no flag of the word is set.
bool set_module_flags(std::string_view word) {
    if (word.size() < 2 || word[1] == '-')
        return false;
    for (const char key : word.substr(1))
        if (find_flag(key) == nullptr)
            return false;
    for (const char key : word.substr(1))
        find_flag(key)->answer = 1;
    return true;
}

bool is_allowed_value(const char *allowed, std::string_view value) {
    std::string_view rest(allowed);
    while (true) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == value)
            return true;
        if (comma == std::string_view::npos)
            return false;
        rest.remove_prefix(comma + 1);
    }
}

// Collects the refusals of one command line so that all are reported.
class refusals {
  public:
    void add(const std::string &text) { lines_.push_back(G_lib_text("ERROR: ") + text); }
    bool empty() const { return lines_.empty(); }
    void report(bool with_usage) const {
        for (const std::string &line : lines_)
            korvane_gis::write_line(line);
        if (with_usage) {
            korvane_gis::write_line(korvane_gis::usage_line());
            korvane_gis::write_line(korvane_gis::format_text(
                G_lib_text("Run '%s --help' for a description of every option."),
                G_program_name()));
        }
    }

  private:
    std::vector<std::string> lines_;
};

// Refuses an answer that the option's type or allowed values do not admit.
void check_value(const Option &option, const char *value, refusals &errors) {
    if (option.options != nullptr && !is_allowed_value(option.options, value)) {
        errors.add(format_text(
            G_lib_text("Value <%s> of option <%s> is not one of the allowed values: %s"), value,
            option.key, option.options));
        return;
    }
    if (option.type == TYPE_INTEGER) {
        errno = 0;
        char *end = nullptr;
        const long number = std::strtol(value, &end, 10);
        // strtol would skip leading blanks; a value is the number alone.
        const bool starts_well = std::isdigit(static_cast<unsigned char>(value[0])) ||
                                 value[0] == '-' || value[0] == '+';
        if (!starts_well || end == value || *end != '\0')
            errors.add(format_text(G_lib_text("Value <%s> of option <%s> is not an integer"), value,
                                   option.key));
        else if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
            errors.add(
                format_text(G_lib_text("Value <%s> of option <%s> is out of the integer range"),
                            value, option.key));
    } else if (option.type == TYPE_DOUBLE) {
        char *end = nullptr;
        const double number = std::strtod(value, &end);
        if (std::isspace(static_cast<unsigned char>(value[0])) || end == value || *end != '\0' ||
            !std::isfinite(number))
            errors.add(format_text(G_lib_text("Value <%s> of option <%s> is not a number"), value,
                                   option.key));
    }
}

bool has_prompt(const Option &option, const char *prefix) {
    return option.gisprompt != nullptr &&
           std::strncmp(option.gisprompt, prefix, std::strlen(prefix)) == 0;
}

bool same_file(const char *a, const char *b) {
    if (std::strcmp(a, b) == 0)
        return true;
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// An output may not be an input, and must be one that can be created
// (G_new_raster_problem; G_new_vector_problem for a vector dataset).
void check_outputs(refusals &errors) {
    for (const Option *output : korvane_gis::defined_options()) {
        if (!has_prompt(*output, "new,") || output->answer == nullptr)
            continue;
        bool is_input = false;
        for (const Option *input : korvane_gis::defined_options()) {
            if (has_prompt(*input, "old,") && input->answer != nullptr &&
                same_file(output->answer, input->answer)) {
                errors.add(
                    has_prompt(*output, "new,vector")
                        ? format_text(G_lib_text("Output vector dataset <%s> is the input <%s>"),
                                      output->answer, input->answer)
                        : format_text(G_lib_text("Output raster <%s> is the input raster <%s>"),
                                      output->answer, input->answer));
                is_input = true;
            }
        }
        if (is_input)
            continue;
        // A vector output (an OGR dataset) is checked as a new file only.
        const char *problem = has_prompt(*output, "new,vector")
                                  ? G_new_vector_problem(output->answer)
                                  : G_new_raster_problem(output->answer);
        if (*problem != '\0')
            errors.add(problem);
    }
}

bool needs_words() {
    const std::vector<Option *> &options = korvane_gis::defined_options();
    return std::any_of(options.begin(), options.end(), [](const Option *option) {
        return option->required == YES && option->answer == nullptr;
    });
}

void print_and_exit(const std::string &text) {
    korvane_gis::write_standard_output(text);
    std::exit(EXIT_SUCCESS);
}

} // namespace

int G_parser(int argc, char **argv) {
    korvane_gis::remember_defaults();
    command_line() = G_program_name();
    for (int i = 1; i < argc; ++i) {
        command_line() += ' ';
        command_line() += quoted_for_shell(argv[i]);
    }

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0)
            print_and_exit(korvane_gis::help_text());
        if (std::strcmp(argv[i], "--version") == 0)
            print_and_exit(korvane_gis::version_text());
        if (std::strcmp(argv[i], "--man-page") == 0)
            print_and_exit(korvane_gis::manual_page());
    }

    refusals errors;
    // No words at all where some are needed: the usage and where to read
    // more, without a list of what is missing.
    if (argc <= 1 && needs_words()) {
        errors.report(true);
        return 1;
    }
    bool quiet = false;
    bool verbose = false;
    std::vector<const Option *> given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        const size_t equals = word.find('=');
        if (word.starts_with('-') && equals == std::string_view::npos) {
            if (word == "--overwrite")
                korvane_gis::set_overwrite(true);
            else if (word == "--quiet")
                quiet = true;
            else if (word == "--verbose")
                verbose = true;
            else if (!set_module_flags(word))
                errors.add(format_text(G_lib_text("Unknown flag <%s>"), argv[i]));
            continue;
        }
        if (equals == std::string_view::npos || equals == 0) {
            errors.add(format_text(G_lib_text("Word <%s> is not of the form key=value"), argv[i]));
            continue;
        }
        const std::string key(word.substr(0, equals));
        const char *value = argv[i] + equals + 1;
        Option *option = find_option(key);
        if (option == nullptr) {
            errors.add(
                format_text(G_lib_text("Unknown option <%s> in <%s>"), key.c_str(), argv[i]));
            continue;
        }
        if (std::find(given.begin(), given.end(), option) != given.end()) {
            errors.add(format_text(G_lib_text("Option <%s> given more than once, again in <%s>"),
                                   option->key, argv[i]));
            continue;
        }
        given.push_back(option);
        if (*value == '\0') {
            errors.add(format_text(G_lib_text("Option <%s> has an empty value in <%s>"),
                                   option->key, argv[i]));
            continue;
        }
        check_value(*option, value, errors);
        option->answer = given_answers().emplace_back(value).c_str();
    }
    if (quiet && verbose)
        errors.add(std::string(G_lib_text("Flags <--quiet> and <--verbose> exclude each other")));

    // An option given with an empty value has been refused already.
    for (const Option *option : korvane_gis::defined_options())
        if (option->required == YES && option->answer == nullptr &&
            std::find(given.begin(), given.end(), option) == given.end())
            errors.add(format_text(G_lib_text("Required option <%s> not given"), option->key));
    if (!errors.empty()) {
        errors.report(true);
        return 1;
    }

    korvane_gis::set_verbosity(quiet     ? korvane_gis::VERBOSITY_QUIET
                               : verbose ? korvane_gis::VERBOSITY_VERBOSE
                                         : korvane_gis::VERBOSITY_STANDARD);
    check_outputs(errors);
    if (!errors.empty()) {
        errors.report(false);
        return 1;
    }
    return 0;
}

const char *G_recreate_command(void) {
    if (command_line().empty())
        command_line() = G_program_name();
    return command_line().c_str();
}

void korvane_gis::reset_parser_state() {
    for (Option *option : defined_options())
        option->answer = default_answer(*option);
    for (Flag *flag : defined_flags())
        flag->answer = 0;
    set_overwrite(false);
    command_line().clear();
    given_answers().clear();
    set_verbosity(VERBOSITY_STANDARD);
}
