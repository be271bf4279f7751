// The GIS library's start-up, standard options and command-line parser,
// run in process. The parser keeps global state and may end the process,
// so every case runs in a forked child that starts from fresh state and
// prints what the parent checks.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "gis.h"
#include "run_binary.h"

namespace {

// The parser checks that an output's directory exists: the cases run in a
// fresh directory that holds the one they name.
class scratch_working_directory : public testing::Environment {
  public:
    // The process id in the directory name keeps runs of this program that go on at the same time
    // apart. The tests' forked children inherit the working directory set here, so relative paths
    // in their words resolve inside it.
    void SetUp() override {
        const std::filesystem::path root =
            std::filesystem::temp_directory_path() / ("gis-parser-" + std::to_string(getpid()));
        // This creates the root along with its subdirectory, so the change of directory below has
        // a target. The case with output=dir with space/b.tif needs this exact name.
        std::filesystem::create_directories(root / "dir with space");
        std::filesystem::current_path(root);
        root_ = root;
    }
    // The process steps out of the scratch directory before deleting it, so it is not left with a
    // working directory that no longer exists.
    void TearDown() override {
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        std::filesystem::remove_all(root_);
    }

  private:
    std::filesystem::path root_;
};

// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it, so nothing here may
// free it.
const testing::Environment *const working_directory =
    testing::AddGlobalTestEnvironment(new scratch_working_directory);

// The library hands out these pointers when the options are defined, and the answers are read
// through them once G_parser has returned.
struct parsed_options {
    Option *input;
    Option *format;
    Option *encoding;
    Option *output;
    Option *nprocs;
};

// The options of the module, defined the same way.
parsed_options define_module_options() {
    // The order of these definitions is the order of the options in the usage text, which
    // NoWordsAreRefusedOnlyWhereSomeAreNeeded compares in full. Moving one changes that expected
    // line.
    parsed_options opt{};
    opt.input = G_define_standard_option(G_OPT_R_INPUT);
    opt.format = G_define_option();
    opt.format->key = "format";
    opt.format->type = TYPE_STRING;
    opt.format->required = YES;
    // The accepted values are separated by commas and matched with regard to case: format=AUTO is
    // refused although auto is listed.
    opt.format->options = "auto,degree,45degree,power2,taudem,custom";
    // An answer set before parsing is the default. It stays when no word names the option, and the
    // usage shows it as [format=auto].
    opt.format->answer = "auto";
    opt.encoding = G_define_option();
    opt.encoding->key = "encoding";
    opt.encoding->type = TYPE_STRING;
    // Neither required nor given a default, this option keeps a null answer when left out, which
    // the cases see as encoding=(null).
    opt.encoding->required = NO;
    opt.output = G_define_standard_option(G_OPT_R_OUTPUT);
    opt.nprocs = G_define_standard_option(G_OPT_M_NPROCS);
    return opt;
}

// Initialises the library as the module does and parses `words`.
int parse_words(const std::vector<std::string> &words, const char *program = "/opt/bin/uflen") {
    // Callers define their options and flags before this call, so the tests depend on G_gisinit
    // leaving existing definitions in place.
    G_gisinit(program);
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), words.begin(), words.end());
    std::vector<char *> argv;
    argv.reserve(texts.size() + 1);
    // The pointers lead into the strings of texts, so texts must not grow or change once this loop
    // has begun. It also ends with this function, while callers read answers and
    // G_recreate_command afterwards; those reads rely on the library not pointing back into these
    // words.
    for (std::string &text : texts)
        argv.push_back(text.data());
    // The closing null follows the convention for argv and is not counted: two words give three
    // texts, four pointers and a count of 3.
    argv.push_back(nullptr);
    return G_parser(static_cast<int>(texts.size()), argv.data());
}

// Passing a null pointer to %s is undefined, so an unset answer is printed as a fixed text that
// the expected lines can name.
const char *shown(const char *answer) { return answer != nullptr ? answer : "(null)"; }

// Parses in a child and prints the parser's result and every answer.
run_result parse_in_child(const std::vector<std::string> &words) {
    return run_in_child([&] {
        const parsed_options opt = define_module_options();
        // Parsing is a statement of its own because the order in which printf's arguments are
        // evaluated is unspecified; inside the call, the answers could be read before they are
        // filled.
        const int result = parse_words(words);
        std::printf("result=%d input=%s format=%s encoding=%s output=%s nprocs=%s overwrite=%d\n",
                    result, shown(opt.input->answer), shown(opt.format->answer),
                    shown(opt.encoding->answer), shown(opt.output->answer),
                    shown(opt.nprocs->answer), G_check_overwrite());
    });
}

TEST(GisParser, AcceptedLinesFillAnswersAndDefaults) {
    struct accepted_case {
        std::vector<std::string> words;
        const char *answers;
    };
    // Answers stay text as typed, so nprocs=+3 keeps its sign. A word splits at its first equals
    // sign, which makes x=y.tif the input. The value -2147483648 is the lowest a 32-bit integer
    // holds and is still accepted.
    const accepted_case cases[] = {
        {{"input=a.tif", "output=b.tif"},
         "result=0 input=a.tif format=auto encoding=(null) output=b.tif nprocs=0 overwrite=0\n"},
        {{"nprocs=-2", "output=b.tif", "format=power2", "input=a.tif"},
         "result=0 input=a.tif format=power2 encoding=(null) output=b.tif nprocs=-2 overwrite=0\n"},
        {{"input=a.tif", "format=custom", "encoding=1,2,4,8,16,32,64,128", "output=b.tif"},
         "result=0 input=a.tif format=custom encoding=1,2,4,8,16,32,64,128 output=b.tif nprocs=0 "
         "overwrite=0\n"},
        {{"--overwrite", "input=a.tif", "output=b.tif", "nprocs=+3"},
         "result=0 input=a.tif format=auto encoding=(null) output=b.tif nprocs=+3 overwrite=1\n"},
        {{"input=x=y.tif", "output=dir with space/b.tif", "--quiet"},
         "result=0 input=x=y.tif format=auto encoding=(null) output=dir with space/b.tif nprocs=0 "
         "overwrite=0\n"},
        {{"input=a.tif", "output=b.tif", "--verbose", "nprocs=-2147483648"},
         "result=0 input=a.tif format=auto encoding=(null) output=b.tif nprocs=-2147483648 "
         "overwrite=0\n"},
    };
    for (const accepted_case &c : cases) {
        const run_result run = parse_in_child(c.words);
        EXPECT_EQ(run.status, 0) << c.answers << run.err;
        EXPECT_EQ(run.out, c.answers);
        EXPECT_EQ(run.err, "");
    }
}

// Refusals return nonzero from the parser (the module then exits with 1)
// and name the offending word; the parser itself does not end the process.
TEST(GisParser, RefusedValuesReturnNonzeroAndNameTheWord) {
    struct refused_case {
        std::vector<std::string> words;
        const char *message;
    };
    // The two range cases lie one step outside the 32-bit limits, 2147483647 and -2147483648. Each
    // message is only the beginning of the expected text, since it is searched for within the
    // error output.
    const refused_case cases[] = {
        {{"input=a", "output=b", "format=AUTO"}, "Value <AUTO> of option <format> is not one of"},
        {{"input=a", "output=b", "nprocs=1.5"}, "Value <1.5> of option <nprocs> is not an integer"},
        {{"input=a", "output=b", "nprocs= 3"}, "Value < 3> of option <nprocs> is not an integer"},
        {{"input=a", "output=b", "nprocs=2147483648"},
         "Value <2147483648> of option <nprocs> is out of the integer range"},
        {{"input=a", "output=b", "nprocs=-2147483649"},
         "Value <-2147483649> of option <nprocs> is out of the integer range"},
        {{"input=a", "output=b", "=x"}, "Word <=x> is not of the form key=value"},
        {{"input=a", "output=b", "Input=c"}, "Unknown option <Input> in <Input=c>"},
        {{"input=a", "output=b", "-x"}, "Unknown flag <-x>"},
        {{"input=a", "output=b", "--quiet", "--verbose"},
         "Flags <--quiet> and <--verbose> exclude each other"},
        {{"input=a", "output=b", "format="}, "Option <format> has an empty value in <format=>"},
        {{"input=a", "output=b", "output=b"}, "Option <output> given more than once"},
    };
    for (const refused_case &c : cases) {
        const run_result run = parse_in_child(c.words);
        // A status of 0 shows that the child went on to its printf after the refusal; the refusal
        // itself appears only as result=1 in the output.
        EXPECT_EQ(run.status, 0) << c.message;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The answers printed after a refusal are left unchecked.
        EXPECT_EQ(run.out.rfind("result=1 ", 0), 0u) << run.out;
        EXPECT_NE(run.err.find(std::string("ERROR: ") + c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage: uflen "), std::string::npos) << run.err;
    }
}

// No words at all: refused with the usage alone where an option is
// required; a module whose options all may be left out runs with its
// defaults.
TEST(GisParser, NoWordsAreRefusedOnlyWhereSomeAreNeeded) {
    // The whole error output is compared, which also proves that no ERROR line comes before the
    // usage. Brackets mark what may be left out.
    const run_result needed = parse_in_child({});
    EXPECT_EQ(needed.out.rfind("result=1 ", 0), 0u) << needed.out;
    EXPECT_EQ(needed.err, "Usage: uflen input=name [format=auto] [encoding=string] output=name "
                          "[nprocs=0] [--overwrite] [--quiet] [--verbose] [--help] [--version] "
                          "[--man-page]\nRun 'uflen --help' for a description of every option.\n");

    const run_result optional = run_in_child([] {
        G_define_standard_option(G_OPT_M_NPROCS);
        std::printf("result=%d\n", parse_words({}));
    });
    EXPECT_EQ(optional.out, "result=0\n");
    EXPECT_EQ(optional.err, "");
}

// Module flags: single letters after one dash, alone or several in a word;
// a flag's answer is 1 when it is given, else 0.
TEST(GisParser, ModuleFlagsAreSetByTheirLetters) {
    struct flag_case {
        std::vector<std::string> words;
        const char *printed;
    };
    // Repeating a flag is accepted, unlike repeating an option. A refused word has to stay last in
    // its case, because the check below takes words.back() as the word the message names.
    const flag_case cases[] = {
        {{"input=a", "output=b"}, "result=0 m=0 x=0\n"},
        {{"input=a", "-m", "output=b"}, "result=0 m=1 x=0\n"},
        {{"-x", "input=a", "output=b", "-m"}, "result=0 m=1 x=1\n"},
        {{"input=a", "output=b", "-xm"}, "result=0 m=1 x=1\n"},
        {{"input=a", "output=b", "-m", "-m"}, "result=0 m=1 x=0\n"},
        // A word with a letter that names no flag sets none of its flags.
        {{"input=a", "output=b", "-my"}, "result=1 m=0 x=0\n"},
        {{"input=a", "output=b", "-M"}, "result=1 m=0 x=0\n"},
        {{"input=a", "output=b", "-"}, "result=1 m=0 x=0\n"},
    };
    for (const flag_case &c : cases) {
        const run_result run = run_in_child([&] {
            define_module_options();
            Flag *m = G_define_flag();
            m->key = 'm';
            m->description = "Lengths in metres";
            Flag *x = G_define_flag();
            x->key = 'x';
            const int result = parse_words(c.words);
            // The flags are printed after a refusal too, which is how the case -my shows that m
            // stayed 0 although its letter is known.
            std::printf("result=%d m=%d x=%d\n", result, m->answer, x->answer);
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.printed) << c.words.back();
        if (std::string(c.printed).starts_with("result=1")) {
            EXPECT_NE(run.err.find("ERROR: Unknown flag <" + c.words.back() + ">"),
                      std::string::npos)
                << run.err;
            // Module flags come in the order they were defined, ahead of the toolkit's own flags.
            EXPECT_NE(run.err.find(" [-m] [-x] [--overwrite]"), std::string::npos) << run.err;
        }
    }
}

TEST(GisParser, StandardOptionsCarryTheirAttributes) {
    const run_result run = run_in_child([] {
        G_gisinit("uflen");
        for (const int id : {G_OPT_R_INPUT, G_OPT_R_OUTPUT, G_OPT_M_NPROCS}) {
            const Option *o = G_define_standard_option(id);
            // The type is printed as a number, so the expected text pins the enumerators' values
            // as well: 3 for the two raster names, 1 for nprocs.
            std::printf("%s|%d|%d|%s|%s|%s\n", o->key, o->type, o->required, shown(o->answer),
                        shown(o->gisprompt), shown(o->description));
        }
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "input|3|1|(null)|old,raster|Name of input raster map\n"
                       "output|3|1|(null)|new,raster|Name for output raster map\n"
                       "nprocs|1|0|0|(null)|Number of threads for parallel computing (0: all "
                       "processors, negative: all but that many)\n");
}

TEST(GisParser, UnknownStandardOptionIsFatal) {
    const run_result run = run_in_child([] {
        G_gisinit("uflen");
        G_define_standard_option(9999);
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: G_define_standard_option: unknown standard option 9999\n");
}

TEST(GisParser, VersionMismatchIsFatal) {
    // The underlying function is called directly so that the test can pass a library version that
    // does not match.
    const run_result run = run_in_child([] { G__gisinit("korvane-gis-0", "uflen"); });
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("ERROR: Module built against library version korvane-gis-0"),
              std::string::npos)
        << run.err;
}

TEST(GisParser, ProgramNameAndCommandLineAsGiven) {
    struct command_case {
        std::vector<std::string> words;
        const char *command;
    };
    // A word is quoted as a whole when it holds a space, a quote, a dollar sign or an asterisk;
    // commas and equals signs alone leave it bare. A single quote inside closes the quoting, adds
    // an escaped quote and opens it again.
    const command_case cases[] = {
        {{"input=a.tif", "output=b.tif"}, "uflen input=a.tif output=b.tif"},
        {{"output=dir with space/b.tif", "input=it's.tif", "--overwrite"},
         "uflen 'output=dir with space/b.tif' 'input=it'\\''s.tif' --overwrite"},
        {{"input=$HOME*.tif", "output=b.tif", "encoding=1,2,4,8,16,32,64,128"},
         "uflen 'input=$HOME*.tif' output=b.tif encoding=1,2,4,8,16,32,64,128"},
    };
    for (const command_case &c : cases) {
        const run_result run = run_in_child([&] {
            define_module_options();
            const int result = parse_words(c.words);
            // The program was started as /opt/bin/uflen, and both functions give it without its
            // directory. The command repeats the words in the order given and adds no defaults:
            // nprocs=0 does not appear.
            std::printf("%d|%s|%s\n", result, G_program_name(), G_recreate_command());
        });
        EXPECT_EQ(run.out, std::string("0|uflen|") + c.command + "\n") << run.err;
    }
}

} // namespace
