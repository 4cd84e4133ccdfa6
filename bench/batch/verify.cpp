// What checking an output costs (video-converter-cli --verify), on a 1080p clip converted to DNxHR:
//
//   1. the digest: xxh3-128 (what the program uses) and SHA-256 (OpenSSL) over the same bytes in
//      memory, in MB/s: which keeps pace with a disk on one core;
//   2. --verify against one plain read of the same output, each with the file first dropped from
//      the page cache (posix_fadvise, this file only), so both read the disk: "reads each file once
//      at disk speed" is a ratio near 1. The plain read twice: a read() loop in this program, and
//      cat > /dev/null, a program started as --verify is; READ_PAIRS pairs a run, each pair in
//      turn, as one read takes a tenth of a second and the machine's load comes and goes;
//   3. --verify=decode against the output's conversion (the command line, -q medium): the goal is
//      a ratio of at most 0.25; and its floor, bare ffmpeg decoding the same output
//      (ffmpeg -v error -i OUTPUT -f null -), against the same conversion.
// Runs are interleaved so that a change in the machine's load falls on all; medians and ratios.
//
//   bench_verify [seconds=10] [runs=3]

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

constexpr size_t DIGEST_BYTES = 256u << 20;
constexpr size_t PIECE = 1u << 20;
constexpr int READ_PAIRS = 5;

double xxh3_seconds(const std::vector<unsigned char>& bytes) {
    const auto start = Clock::now();
    XXH3_state_t* state = XXH3_createState();
    XXH3_128bits_reset(state);
    for (size_t at = 0; at < bytes.size(); at += PIECE) XXH3_128bits_update(state, &bytes[at], PIECE);
    volatile auto digest = XXH3_128bits_digest(state).low64;
    (void)digest;
    XXH3_freeState(state);
    return seconds_since(start);
}

double sha256_seconds(const std::vector<unsigned char>& bytes) {
    const auto start = Clock::now();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (size_t at = 0; at < bytes.size(); at += PIECE) EVP_DigestUpdate(context, &bytes[at], PIECE);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    return seconds_since(start);
}

// The file's pages leave the cache, so that the next read comes from the disk.
void drop_from_cache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double plain_read_seconds(const std::string& path) {
    drop_from_cache(path);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(PIECE);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    return seconds_since(start);
}

double timed_run(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    run_or_throw(argv);
    return seconds_since(start);
}

double cat_seconds(const std::string& path) {
    drop_from_cache(path);
    const auto start = Clock::now();
    run_or_throw({"sh", "-c", "cat \"$0\" > /dev/null", path});
    return seconds_since(start);
}

void print_ratio(const char* what, double seconds, const char* against, double base) {
    std::printf("  %-34s %8.3f s   %-28s %8.3f s   ratio %.3f\n", what, seconds, against, base,
                seconds / base);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string seconds = argc > 1 ? argv[1] : "10";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string cli = cli_path(argv[0]);
    const fs::path work = fs::temp_directory_path() / ("bench_verify_" + std::to_string(::getpid()));
    fs::create_directories(work / "out");
    const std::string source = (work / "clip.mp4").string();
    make_clip(source, seconds);
    std::printf("bench_verify: a %s-s 1920x1080 clip, %d runs, load %s\n", seconds.c_str(), runs,
                load().c_str());

    std::vector<unsigned char> bytes(DIGEST_BYTES);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    std::vector<double> xxh3, sha256, convert, decode, bare_decode, verify, plain, cat;
    std::string output;
    for (int run = 0; run < runs; ++run) {
        xxh3.push_back(xxh3_seconds(bytes));
        sha256.push_back(sha256_seconds(bytes));
        for (const auto& entry : fs::directory_iterator(work / "out")) fs::remove(entry.path());
        convert.push_back(timed_run({cli, "-q", "medium", "-o", (work / "out").string(), source}));
        output = fs::directory_iterator(work / "out")->path().string();
        for (int pair = 0; pair < READ_PAIRS; ++pair) {
            plain.push_back(plain_read_seconds(output));
            cat.push_back(cat_seconds(output));
            drop_from_cache(output);
            verify.push_back(timed_run({cli, "--verify", output}));
        }
        decode.push_back(timed_run({cli, "--verify=decode", output}));
        bare_decode.push_back(
            timed_run({"ffmpeg", "-nostdin", "-v", "error", "-i", output, "-f", "null", "-"}));
    }
    const double megabytes = double(DIGEST_BYTES) / 1e6;
    std::printf("digest of %.0f MB in memory, one core:\n", megabytes);
    std::printf("  xxh3-128 %8.0f MB/s   SHA-256 %8.0f MB/s   SHA-256 takes %.1f times as long\n",
                megabytes / median(xxh3), megabytes / median(sha256), median(sha256) / median(xxh3));
    std::printf("output %s: %.1f MB\n", fs::path(output).filename().c_str(),
                double(fs::file_size(output)) / 1e6);
    print_ratio("--verify (from the disk)", median(verify), "one plain read", median(plain));
    print_ratio("--verify (from the disk)", median(verify), "cat > /dev/null", median(cat));
    print_ratio("--verify=decode", median(decode), "the conversion", median(convert));
    print_ratio("bare ffmpeg decoding it", median(bare_decode), "the conversion", median(convert));
    std::printf("  goal: --verify=decode at most 0.25 of the conversion\n");
    fs::remove_all(work);
    return 0;
}
