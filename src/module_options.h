// The module's definition: its options and flags.
#pragma once

struct Option;
struct Flag;

// The module's option records, in definition order; the toolkit owns them,
// the driver keeps them until their answers have been read.
struct module_options {
    Option *input;
    Option *format;
    Option *encoding;
    Option *output;
    Option *nprocs;
    Option *memory;
    Flag *metres;  // -m
    Flag *outlets; // -o
};

// Defines the module record (keywords, description), its six options and
// its flags.
module_options define_module_options();

// The options and flags that every module reading flow directions shares,
// each defined in the module's order of definition.
Option *define_format_option();   // format=
Option *define_encoding_option(); // encoding=
Flag *define_metres_flag();       // -m
Flag *define_outlets_flag();      // -o
