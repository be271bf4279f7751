// Replays a fuzz target's corpus without libFuzzer: calls the target's
// LLVMFuzzerInitialize (where it has one) and then LLVMFuzzerTestOneInput on
// every file of the directories given, so that ordinary builds and their tests
// run the seeds. A fault ends the process as it would under the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UFLEN_REPLAY_LEAK_CHECKER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UFLEN_REPLAY_LEAK_CHECKER
#endif

#ifndef UFLEN_REPLAY_LEAK_CHECKER
// Without AddressSanitizer there is no leak checker for a target to pause.
extern "C" void __lsan_disable() {}
extern "C" void __lsan_enable() {}
#endif

namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The regular files of a directory in name order, so that runs repeat.
std::vector<std::filesystem::path> corpus_files(const std::filesystem::path &directory) {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t replayed = 0;
    for (int i = 1; i < argc; i++) {
        std::error_code error;
        if (!std::filesystem::is_directory(argv[i], error)) {
            std::fprintf(stderr, "%s: not a corpus directory: %s\n", argv[0], argv[i]);
            return 2;
        }
        for (const auto &file : corpus_files(argv[i])) {
            const std::vector<uint8_t> bytes = read_bytes(file);
            std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            replayed++;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "%s: no inputs in the corpus\n", argv[0]);
        return 1;
    }
    std::fprintf(stderr, "%zu inputs replayed\n", replayed);
    return 0;
}
