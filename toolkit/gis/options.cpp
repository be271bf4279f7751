// The module record, its keywords, its option records, including the
// library's standard options, and its flag records.
#include <memory>
#include <string>
#include <vector>

#include "gis_private.h"

namespace {

// Everything defined stays readable until the process has ended, through
// its exit too, so it is allocated once and never destroyed.
struct definitions {
    GModule module{};
    std::vector<std::string> keywords;
    // Records are handed out by address, so each is allocated on its own.
    std::vector<std::unique_ptr<Option>> storage;
    // Definition order, with pointers that `storage` owns. The parser, the usage line and the help
    // all walk this list, so options appear in the order the module defined them.
    std::vector<Option *> options;
    std::vector<std::unique_ptr<Flag>> flag_storage;
    std::vector<Flag *> flags;
    // Entry i belongs to `options[i]`. Only the pointer is kept, so a preset's text must outlive
    // the parsing.
    std::vector<const char *> defaults; // by definition order, once remembered
};

// Built on the first call, so a definition made during static initialization of another file
// already finds it.
definitions &defined() {
    static definitions *const all = new definitions;
    return *all;
}

} // namespace

namespace korvane_gis {

const GModule &module_record() { return defined().module; }

const std::vector<std::string> &module_keywords() { return defined().keywords; }

const std::vector<Option *> &defined_options() { return defined().options; }

const std::vector<Flag *> &defined_flags() { return defined().flags; }

// Must run while every answer still holds its preset: G_parser calls it before it reads a word,
// and reset_parser_state puts the presets back before another parse.
void remember_defaults() {
    definitions &all = defined();
    all.defaults.clear();
    for (const Option *option : all.options)
        all.defaults.push_back(option->answer);
}

const char *default_answer(const Option &option) {
    const definitions &all = defined();
    // Bounded by the remembered presets, not by the options: an option defined after
    // remember_defaults has no entry here and falls through to its own answer.
    for (size_t i = 0; i < all.defaults.size(); ++i)
        if (all.options[i] == &option)
            return all.defaults[i];
    return option.answer; // not parsed yet: the preset is still in place
}

} // namespace korvane_gis

struct GModule *G_define_module(void) {
    return &defined().module;
}

// The text is copied, so the caller's buffer may go afterwards; null is ignored.
void G_add_keyword(const char *keyword) {
    if (keyword != nullptr)
        defined().keywords.emplace_back(keyword);
}

// The returned address stays valid while more options are defined, since growing `storage` moves
// the owning pointers and not the records.
struct Option *G_define_option(void) {
    definitions &all = defined();
    Option *option = all.storage.emplace_back(std::make_unique<Option>()).get();
    option->type = TYPE_STRING;
    option->required = NO;
    all.options.push_back(option);
    return option;
}

struct Flag *G_define_flag(void) {
    definitions &all = defined();
    Flag *flag = all.flag_storage.emplace_back(std::make_unique<Flag>()).get();
    all.flags.push_back(flag);
    return flag;
}

// Each call appends a new record, which the caller may still change before G_parser runs.
struct Option *G_define_standard_option(int id) {
    switch (id) {
    case G_OPT_R_INPUT: {
        Option *option = G_define_option();
        option->key = "input";
        option->type = TYPE_STRING;
        option->required = YES;
        option->label = G_lib_text("Input raster map");
        option->description = G_lib_text("Name of input raster map");
        option->gisprompt = "old,raster";
        return option;
    }
    case G_OPT_R_OUTPUT: {
        Option *option = G_define_option();
        option->key = "output";
        option->type = TYPE_STRING;
        option->required = YES;
        option->label = G_lib_text("Output raster map");
        option->description = G_lib_text("Name for output raster map");
        // The "new," prefix makes check_outputs compare this answer with every "old," one and then
        // ask G_new_raster_problem about it.
        option->gisprompt = "new,raster";
        return option;
    }
    case G_OPT_MEMORY: {
        Option *option = G_define_option();
        option->key = "memory";
        option->type = TYPE_INTEGER;
        option->required = NO;
        option->label = G_lib_text("Maximum memory to be used (in MB)");
        option->description = G_lib_text("Cache size for raster rows");
        return option;
    }
    case G_OPT_M_NPROCS: {
        Option *option = G_define_option();
        option->key = "nprocs";
        option->type = TYPE_INTEGER;
        option->required = NO;
        // G_set_omp_num_threads reads 0 as every processor; on 8 processors, -2 gives 6 threads.
        option->answer = "0";
        option->label = G_lib_text("Number of threads");
        option->description = G_lib_text("Number of threads for parallel computing "
                                         "(0: all processors, negative: all but that many)");
        return option;
    }
    default:
        G_fatal_error(G_lib_text("G_define_standard_option: unknown standard option %d"), id);
    }
}
