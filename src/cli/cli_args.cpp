/*
 * Turns the command line into one Arguments record or one error text, and supplies the list
 * splitting, shard test and usage texts that go with those options. parse walks the arguments
 * once, looks each option up in a table, collects its value in the way the table demands and hands
 * both to apply, which checks the value and stores it. The first error ends the walk. Rules that
 * involve several options are tested only after the walk, so the order in which options are typed
 * does not matter to them. split_list and in_shard depend on nothing but their parameters.
 */
#include "cli_args.hpp"

#include <algorithm>
#include <cstdint>

#include "config.hpp"
#include "downloader.hpp"
#include "upload.hpp"
#include "text.hpp"

namespace cli_args {

namespace {

// The limits below are also printed in the error texts for jobs and threads, so a changed number
// shows up there by itself.
constexpr unsigned MAX_JOBS = 64;
constexpr unsigned MAX_THREADS = 256;
// All three limits fit an unsigned, which is what makes the narrowing casts in apply lossless once
// the range test has passed.
constexpr unsigned MAX_SHARDS = 1'000'000;

// An option marked nothing refuses an attached value; one marked value takes the attached text or,
// without it, the whole next argument.
enum class Takes { nothing, value, maybe };  // maybe: a value only as "--name=value"

struct Option {
    char short_name;  // 0: long form only
    // Also the key that apply branches on. A new option needs a row in the table and a branch
    // there: with the row alone it would be accepted and do nothing.
    const char* long_name;
    Takes takes;
};

// Both lookups scan from the top and take the first match, so names must be unique. The '0' of
// "null" is the digit character typed as -0, not the 0 that marks a row without a short form.
const Option OPTIONS[] = {
    {'q', "quality", Takes::value},  {'o', "output", Takes::value},
    {0, "cookies-from-browser", Takes::value}, {'j', "jobs", Takes::value},
    {0, "again", Takes::nothing},    {0, "dry-run", Takes::nothing},
    {0, "yes", Takes::nothing},      {0, "to", Takes::value},
    {0, "loudness", Takes::value},   {'h', "help", Takes::nothing},
    {'V', "version", Takes::nothing},
    {0, "files-from", Takes::value}, {'0', "null", Takes::nothing},
    {0, "json", Takes::nothing},     {0, "shard", Takes::value},
    {0, "threads", Takes::value},
    {0, "sdr", Takes::nothing},      {0, "proxy", Takes::nothing},
    {0, "watch", Takes::nothing},    {0, "settle", Takes::value},
    {0, "poll", Takes::value},
    {0, "update-yt-dlp", Takes::nothing}, {0, "keep-yt-dlp-current", Takes::nothing},
    {0, "verify", Takes::maybe},     {0, "pieces", Takes::value},
};

// Only the full name matches: "--qual" is not taken as an abbreviation of "--quality". The pointer
// refers to the static table, so it stays valid and must not be freed.
const Option* find_long(const std::string& name) {
    for (const auto& option : OPTIONS) {
        if (name == option.long_name) return &option;
    }
    return nullptr;
}

const Option* find_short(char name) {
    for (const auto& option : OPTIONS) {
        // The test for 0 keeps a NUL character in an argument from matching the first row that has
        // no short form.
        if (option.short_name != 0 && name == option.short_name) return &option;
    }
    return nullptr;
}

// Stores one option's value; returns the reason when the value is not one it takes.
std::string apply(const Option& option, const std::string& value, Arguments& arguments) {
    // Each branch tests before it stores, so a refused value leaves the record as it was. An
    // option given twice keeps the later value. Options that take no value arrive with an empty
    // one, which their branches ignore.
    const std::string name = option.long_name;
    if (name == "quality") {
        const auto& levels = config::QUALITY_LEVELS;
        // The match is exact, so "High" is refused although "high" is a level.
        if (std::find(levels.begin(), levels.end(), value) == levels.end())
            return "invalid quality '" + value + "' (choose low, medium, high or archive)";
        arguments.settings.quality = value;
    } else if (name == "output") {
        // Reached with "--output=" as well as with an empty next argument.
        if (value.empty()) return "the output directory must not be empty";
        arguments.output_dir = value;
    } else if (name == "cookies-from-browser") {
        // A name yt-dlp does not know would fail every address one by one, with its usage text
        // (empty, as "none", uses no cookies).
        if (!value.empty() && !downloader::known_browser(value)) {
            const auto& names = downloader::COOKIE_BROWSERS;
            std::string choices;
            // Joins the names as a sentence would: three names a, b and c give "a, b or c".
            // Testing for the first name before the last one keeps a list of one name free of a
            // leading " or ".
            for (size_t i = 0; i < names.size(); ++i)
                choices += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
            return "invalid browser '" + value + "' (choose " + choices + ")";
        }
        // An empty value is stored too, so a later "--cookies-from-browser=" cancels a name given
        // earlier.
        arguments.cookies_from_browser = value;
    } else if (name == "jobs") {
        // Read as a wide signed number so that a negative or very large input can be compared as
        // it is; converting to unsigned first could wrap it into the permitted range.
        const auto jobs = text::parse_decimal<long long>(value);
        if (!jobs || *jobs < 1 || *jobs > MAX_JOBS)
            return "invalid number of jobs '" + value + "' (a whole number from 1 to " +
                   std::to_string(MAX_JOBS) + ")";
        arguments.jobs = static_cast<unsigned>(*jobs);
    } else if (name == "to") {
        const auto target = converter::target_named(value);
        if (!target)
            return "invalid target '" + value + "' (choose edit or upload)";
        // Whether the target suits the other options is left to parse, because --loudness may come
        // before or after --to.
        arguments.settings.target = *target;
    } else if (name == "loudness") {
        const auto lufs = text::parse_decimal<double>(value);
        // Written as "not inside the range" because every comparison with NaN is false: asking
        // whether the value lies below the minimum or above the maximum would let NaN through.
        if (!lufs || !(*lufs >= upload::MIN_LOUDNESS && *lufs <= upload::MAX_LOUDNESS))
            return "invalid loudness '" + value + "' (LUFS from -70 to -5, for example -14)";
        arguments.settings.loudness_lufs = *lufs;
    } else if (name == "threads") {
        const auto threads = text::parse_decimal<long long>(value);
        if (!threads || *threads < 1 || *threads > MAX_THREADS)
            return "invalid number of threads '" + value + "' (a whole number from 1 to " +
                   std::to_string(MAX_THREADS) + ")";
        arguments.threads = static_cast<unsigned>(*threads);
    } else if (name == "files-from") {
        if (value.empty()) return "the list file's name must not be empty ('-' is standard input)";
        arguments.files_from = value;
    } else if (name == "null") {
        arguments.null_separated = true;
    } else if (name == "json") {
        arguments.json = true;
    } else if (name == "shard") {
        // For "2/8" the slash is at 1, so the index is read from "2" and the count from "8".
        // Without a slash, substr takes the whole text as the index and the count stays empty,
        // which the test below refuses.
        const size_t slash = value.find('/');
        const auto index = text::parse_decimal<long long>(value.substr(0, slash));
        const auto count = slash == std::string::npos
                               ? std::nullopt
                               : text::parse_decimal<long long>(value.substr(slash + 1));
        // The two empty checks must come first, since the later terms dereference the values. The
        // index may equal the count: "8/8" is the last shard.
        if (!index || !count || *count < 1 || *count > MAX_SHARDS || *index < 1 ||
            *index > *count)
            return "invalid shard '" + value + "' (K/N: part K of N, K from 1 to N)";
        // Kept counting from 1 as typed; in_shard does the subtraction. parse reads a count above
        // 0 as a sign that --shard was given.
        arguments.shard_index = static_cast<unsigned>(*index);
        arguments.shard_count = static_cast<unsigned>(*count);
    } else if (name == "watch") {
        arguments.watch = true;
    } else if (name == "settle" || name == "poll") {
        const auto seconds = text::parse_decimal<double>(value);
        // The two options share this branch but not their lower limit: settling may take no time
        // at all, while polling must leave at least a tenth of a second between scans.
        const double least = name == "settle" ? 0 : 0.1;
        // NaN is refused here by the same negated form as for loudness. When storing, only the
        // chosen side of the conditional runs, so emplace() creates a poll time for --poll alone
        // and --settle leaves it untouched.
        if (!seconds || !(*seconds >= least && *seconds <= 86400))
            return "invalid " + name + " time '" + value + "' (seconds from " +
                   (name == "settle" ? "0" : "0.1") + " to 86400)";
        (name == "settle" ? arguments.settle_seconds : arguments.poll_seconds.emplace()) = *seconds;
    } else if (name == "sdr") {
        arguments.settings.sdr = true;
    } else if (name == "proxy") {
        arguments.settings.proxy = true;
    } else if (name == "again") {
        arguments.again = true;
    } else if (name == "dry-run") {
        arguments.dry_run = true;
    } else if (name == "yes") {
        arguments.yes = true;
    } else if (name == "help") {
        arguments.help = true;
    } else if (name == "version") {
        arguments.version = true;
    } else if (name == "update-yt-dlp") {
        arguments.update_yt_dlp = true;
    } else if (name == "keep-yt-dlp-current") {
        arguments.keep_yt_dlp_current = true;
    } else if (name == "pieces") {
        const auto seconds = text::parse_decimal<double>(value);
        // Zero is a value of its own, meaning no pieces, so the permitted set has a gap: 0 and 1
        // pass, 0.5 does not.
        if (!seconds || !(*seconds == 0 || (*seconds >= 1 && *seconds <= 86400)))
            return "invalid piece length '" + value + "' (seconds from 1 to 86400, or 0: whole)";
        arguments.piece_seconds = *seconds;
    } else if (name == "verify") {
        // A bare --verify and "--verify=" both arrive here as an empty value and ask for the plain
        // check.
        if (!value.empty() && value != "decode")
            return "invalid check '" + value + "' (--verify, or --verify=decode to decode every frame too)";
        arguments.verify = true;
        // Assigned either way rather than only switched on, so in "--verify=decode --verify" the
        // later, plain form wins.
        arguments.verify_decode = value == "decode";
    }
    // An empty reason means success to parse.
    return {};
}

// Carries no Arguments at all, so a caller cannot go on with a half-filled record.
Parsed failure(std::string reason) { return Parsed{std::nullopt, std::move(reason)}; }

}  // namespace

// Expects the arguments without the program's name: the first element is treated like any other
// and would become an input.
Parsed parse(const std::vector<std::string>& args) {
    Arguments arguments;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty string are too short to be options and count as inputs. Inputs
        // may stand between options and keep their order.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            arguments.inputs.push_back(arg);
            continue;
        }
        // Only the first "--" is swallowed. After it everything is an input, a second "--" or a
        // file named "-q" included.
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const Option* option = nullptr;
        // Having no value differs from having an empty one: "--output=" sets an empty value that
        // apply refuses, whereas "--output" goes on to take the next argument.
        std::optional<std::string> value;
        // The option as typed, without its value, for the error texts.
        std::string shown;
        if (arg.starts_with("--")) {
            const size_t equals = arg.find('=');
            // For "--shard=2/8" the sign is at 7, so the name is the 5 characters from 2, "shard",
            // and the value starts at 8. Without a sign, npos serves as the length and takes the
            // rest. Only the first sign splits, so a value may contain others.
            const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            option = find_long(name);
            shown = "--" + name;
            if (!option) return failure("unrecognized option '" + shown + "'");
            if (equals != std::string::npos) {
                if (option->takes == Takes::nothing)
                    return failure("option '" + shown + "' doesn't allow an argument");
                value = arg.substr(equals + 1);
            }
        } else {
            // A short option is one character, and whatever follows it is its value: "-j4" gives
            // "4", but "-j=4" gives "=4", which is not a number.
            option = find_short(arg[1]);
            shown = arg.substr(0, 2);
            if (!option) return failure("invalid option -- '" + arg.substr(1, 1) + "'");
            if (arg.size() > 2) {
                // Short flags cannot be joined: "-hV" is refused instead of being read as -h and
                // -V.
                if (option->takes == Takes::nothing)
                    return failure("invalid option -- '" + arg.substr(1) + "'");
                value = arg.substr(2);
            }
        }
        // The next argument is taken whatever it looks like, because "--loudness -14" and
        // "--files-from -" need values that begin with a dash. An option with an optional value
        // never gets here, so in "--verify decode" the second word is an input.
        if (option->takes == Takes::value && !value) {
            if (i + 1 >= args.size())
                return failure("option '" + shown + "' requires an argument");
            // Moves the loop's own index, so the value is not read again as an input or option.
            value = args[++i];
        }
        if (auto reason = apply(*option, value.value_or(""), arguments); !reason.empty())
            return failure(reason);
    }
    // Comes before the combination checks, so --help works without any input. A wrong option
    // anywhere on the line has already failed by now, even behind --help.
    if (arguments.help || arguments.version) return Parsed{std::move(arguments), {}};
    // Must precede the test for missing input, since this mode is the one that demands there be
    // none.
    if (arguments.update_yt_dlp) {
        if (!arguments.inputs.empty() || arguments.files_from)
            return failure("--update-yt-dlp takes no input");
        return Parsed{std::move(arguments), {}};
    }
    // These exclusions look at the finished record, so they hold in whichever order the options
    // were typed.
    if (arguments.verify && (arguments.watch || arguments.dry_run || arguments.shard_count > 0))
        return failure("--verify cannot be used with --watch, --dry-run or --shard");
    if (arguments.null_separated && !arguments.files_from)
        return failure("option '--null' needs a list: --files-from FILE");
    // A list file counts as input by its name alone; it is not opened here, so a list that turns
    // out empty passes.
    if (arguments.inputs.empty() && !arguments.files_from) return failure("no input given");
    // Judges the last target given: "--to upload --to edit --loudness -14" fails.
    if (arguments.settings.loudness_lufs && arguments.settings.target != converter::Target::upload)
        return failure("--loudness needs --to upload");
    return Parsed{std::move(arguments), {}};
}

// Empty entries are dropped and nothing is trimmed, so spaces remain part of a name. With the NUL
// separator a line feed is an ordinary character, which lets names contain one.
std::vector<std::string> split_list(const std::string& text, bool null_separated) {
    const char end = null_separated ? '\0' : '\n';
    std::vector<std::string> entries;
    // For "a\n\nb" the starts are 0, 2 and 3: "a" is kept, the empty stretch at 2 is skipped, and
    // "b" runs to the end at 4. The start then becomes 5, past the size, and the loop ends.
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find(end, start);
        // The last entry counts even when no separator follows it.
        if (stop == std::string::npos) stop = text.size();
        if (stop > start) entries.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return entries;
}

// Hashes the key with 64-bit FNV-1a instead of std::hash, whose results may differ between library
// implementations. Machines that share a job must agree on each key without talking to one
// another, so changing the hash or the form of the keys would move items to other shards.
bool in_shard(const std::string& key, unsigned index, unsigned count) {
    // A count of 0 or 1 means no sharing out, so every key belongs; this also keeps the remainder
    // below from dividing by zero.
    if (count <= 1) return true;
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : key) {
        // Whether plain char is signed depends on the platform. Without the cast a byte above 127
        // could be sign-extended and flip the upper bits, giving another shard on another machine.
        hash ^= static_cast<unsigned char>(c);
        // Overflow is part of the algorithm: unsigned arithmetic wraps modulo 2 to the 64th.
        hash *= 1099511628211ull;
    }
    // The remainder lies between 0 and count - 1 and the index between 1 and count, so exactly one
    // shard claims a key. An empty key keeps the starting hash, whose remainder by 8 is 5, and so
    // goes to shard 6 of 8.
    return hash % count == index - 1;
}

// Ends in a line feed because help puts its own text straight after it.
std::string usage() {
    return "Usage: video-converter-cli [-q low|medium|high|archive] [-o DIR] "
           "[--cookies-from-browser NAME]\n"
           "                          [-j N] [--again] [--dry-run] [--yes] [--json] [--shard K/N]\n"
           "                          [--threads N] [--sdr] [--proxy] [--files-from FILE [-0]]\n"
           "                          [--to edit|upload] [--loudness LUFS] [--pieces SECONDS]\n"
           "                          [--keep-yt-dlp-current] INPUT...\n"
           "       video-converter-cli --watch [--settle SECONDS] [--poll SECONDS] [OPTION...]\n"
           "                          FOLDER...\n"
           "       video-converter-cli --verify[=decode] [--json] [--files-from FILE [-0]] PATH...\n"
           "       video-converter-cli --update-yt-dlp\n";
}

// The defaults and limits named in this text are typed in by hand, not read from Arguments or the
// constants above, so a change to one of them has to be repeated here.
std::string help() {
    // usage() returns a std::string, which makes the plus a string concatenation; all that follows
    // is a single literal that the compiler joins from its lines.
    return usage() +
           "Convert video files, folders of videos and web addresses into DNxHR video with PCM\n"
           "sound in QuickTime (.mov) files that DaVinci Resolve and other editors open, or,\n"
           "with --to upload, an edited master into an H.264 and AAC .mp4 ready to upload.\n"
           "\n"
           "INPUT is a video file, a folder (scanned with its subfolders for video files; hidden\n"
           "ones are left out) or an http(s) address, downloaded with yt-dlp. Each output is named\n"
           "after its input with \"_DR_compatible.mov\" and never replaces an existing file; the\n"
           "files of a folder keep its subfolders under the output directory. An item whose\n"
           "earlier conversion is already there is skipped. Each output is checked before it\n"
           "takes its name (its streams, and its length against what could be read of the\n"
           "source): one that falls short fails and is never counted as converted. Outputs\n"
           "keep their source's modification time (on a file system that refuses, their own).\n"
           "\n"
           "Sound files the editor cannot read (AAC .m4a, Opus, Vorbis, WMA, AMR and the like;\n"
           "a cover picture is no picture) become PCM WAV files, \"_DR_compatible.wav\", with\n"
           "their channels, rate, length and tags; PCM WAV/AIFF, FLAC and MP3 are left as they\n"
           "are and told.\n"
           "\n"
           "Options:\n"
           "  -q, --quality LEVEL        low, medium, high or archive (default: medium)\n"
           "  -o, --output DIR           put the converted files into DIR, which must exist\n"
           "                             (default: the working directory)\n"
           "      --cookies-from-browser NAME\n"
           "                             let yt-dlp use the cookies of browser NAME\n"
           "  -j, --jobs N               convert up to N items side by side (default: the\n"
           "                             number of processor cores, at most 4)\n"
           "      --to TARGET            edit: DNxHR video with PCM sound in a .mov for editors\n"
           "                             (default); upload: H.264 video with AAC sound in an\n"
           "                             .mp4 (\"_upload.mp4\") that video sites and browsers take\n"
           "      --loudness LUFS        with --to upload: even out the loudness to LUFS (for\n"
           "                             example -14), true peak at most -1 dBTP\n"
           "      --again                convert again what was already converted, under a new\n"
           "                             name\n"
           "      --dry-run              list what would be converted and skipped and the size\n"
           "                             estimate against the free space; convert nothing\n"
           "      --yes                  start even when the estimate exceeds the free space\n"
           "      --sdr                  tone-map HDR sources (PQ or HLG) to SDR BT.709 for\n"
           "                             editors that cannot manage HDR\n"
           "      --proxy                also make each video output's proxy for editing on a\n"
           "                             small machine, in the same pass: Proxy/NAME.mov beside\n"
           "                             NAME.mov (DNxHR LB at half size, the same frames,\n"
           "                             sound, timecode and times); over earlier outputs, only\n"
           "                             the missing proxies are made (none for sound files or\n"
           "                             --to upload)\n"
           "      --watch                convert what the folders hold, then keep watching them\n"
           "                             (subfolders too) and convert each file that lands once\n"
           "                             complete, until Ctrl-C or SIGTERM; idle, it sleeps\n"
           "                             until something happens; a file another run\n"
           "                             is converting is left to it (\"taken by another run\")\n"
           "                             and looked at again once that run lets go of it, and a\n"
           "                             retryable failure is tried again after a pause (30\n"
           "                             seconds, doubling up to 10 minutes)\n"
           "      --settle SECONDS       with --watch: a file is complete once closed, moved in\n"
           "                             or linked in and unchanged this long (default: 5)\n"
           "      --poll SECONDS         with --watch: scan the folders this often instead of\n"
           "                             waiting for change events (done by itself on network\n"
           "                             file systems and for a folder that is gone, every 5\n"
           "                             seconds; once after lost events)\n"
           "      --files-from FILE      also convert the inputs listed in FILE ('-': standard\n"
           "                             input), one a line\n"
           "  -0, --null                 the entries of the --files-from list end in a NUL\n"
           "                             character, not a line feed (find -print0), so any\n"
           "                             name fits\n"
           "      --json                 write one JSON object per event to standard output\n"
           "                             (JSON Lines) and the human lines to standard error\n"
           "      --shard K/N            convert only part K of N of the items, chosen by a\n"
           "                             stable hash of each item's path relative to the\n"
           "                             folder given (or of the input as given), so N\n"
           "                             machines given the same inputs share them out\n"
           "      --pieces SECONDS       convert a source longer than SECONDS to the edit target\n"
           "                             in pieces of that length (default: 300; 0: always\n"
           "                             whole), kept beside the output until it is in place,\n"
           "                             so a run stopped, killed or failed part-way resumes\n"
           "                             where it stopped when run again; the output is the\n"
           "                             very file a whole conversion makes\n"
           "      --threads N            let each tool use at most N threads (default: the\n"
           "                             tools' own choice); -j stays the items side by side\n"
           "      --update-yt-dlp        fetch the newest yt-dlp release, check its signature\n"
           "                             by yt-dlp's release key and its checksum, try it, and\n"
           "                             make it the program's own copy (the one before is\n"
           "                             kept); nothing is replaced when a check fails\n"
           "      --keep-yt-dlp-current  before downloading an address, do the same at most\n"
           "                             once a week, giving it at most 2 seconds; a failed\n"
           "                             update never fails the download\n"
           "      --verify               check outputs made earlier instead of converting: each\n"
           "                             PATH (a file, or a folder scanned for video and sound\n"
           "                             files) is whole (its streams and length as its\n"
           "                             made-from record says) and unchanged (its media data's\n"
           "                             digest), reading each file once; one line per file:\n"
           "                             \"ok\", \"changed since it was made\", \"cut short: …\",\n"
           "                             \"not made by this program\"\n"
           "      --verify=decode        the same, and decode every frame too (far slower): \"does\n"
           "                             not decode from 00:12:03\"\n"
           "  -h, --help                 show this help and exit\n"
           "  -V, --version              show the version and the yt-dlp in use, and exit\n"
           "\n"
           "On a terminal a line redrawn in place shows the whole batch's progress; elsewhere\n"
           "only plain lines are written. The first Ctrl-C stops every running tool, removes\n"
           "their unfinished files and ends the program.\n"
           "\n"
           "With --json, standard output holds only JSON Lines: the events plan, start,\n"
           "progress (at most one a second per item), done, skipped, failed, cancelled and\n"
           "summary, each an object with the fields its manual page lists; with --verify, one\n"
           "verified event per file and a summary.\n"
           "\n"
           "Exit status:\n"
           "  0    every item was converted or skipped\n"
           "  1    an item failed, an input could not be used, or the space did not suffice\n"
           "  2    a wrong option or value\n"
           "  75   every failure was of a kind a later retry can cure: a full disk, a tool\n"
           "       ended by a signal, a network error while downloading, an item that\n"
           "       another run is converting\n"
           "  130  stopped by Ctrl-C (with --watch: by Ctrl-C; SIGTERM ends a watch with 0)\n"
           "  With --verify: 0 when every file is good, 1 otherwise (a file changed, cut short,\n"
           "  not decodable, not made by this program or not found).\n"
           "\n"
           "Examples:\n"
           "  video-converter-cli clip.mp4\n"
           "  video-converter-cli -q high -o ~/Edit ~/Videos/Holiday\n"
           "  video-converter-cli --dry-run /media/card/DCIM\n"
           "  video-converter-cli --watch -o ~/Edit ~/Incoming\n"
           "  video-converter-cli -j 1 'https://example.com/watch?v=abc'\n"
           "  find /media/card -name '*.MP4' -print0 | video-converter-cli -0 --files-from -\n"
           "  video-converter-cli --json --shard 2/8 --threads 4 -o /nas/out /nas/in\n"
           "  video-converter-cli --to upload --loudness -14 -q high master.mov\n"
           "  video-converter-cli --pieces 600 -o ~/Edit lecture.mkv\n"
           "  video-converter-cli --update-yt-dlp\n"
           "  video-converter-cli --verify ~/Edit /media/backup/Edit\n"
           "  video-converter-cli --keep-yt-dlp-current 'https://example.com/watch?v=abc'\n"
           "\n"
           "Addresses are downloaded with the yt-dlp named by YT_DLP_PATH, else the program's\n"
           "own copy (made by --update-yt-dlp in $XDG_DATA_HOME/video-converter) when it is\n"
           "newer than the one on PATH, else the one on PATH. A failed download says when that\n"
           "yt-dlp is older than 60 days.\n"
           "\n"
           "The environment variables FFMPEG_PATH and FFPROBE_PATH name other builds of ffmpeg\n"
           "and ffprobe. VIDEO_CONVERTER_YTDLP_RELEASES names another release location for\n"
           "--update-yt-dlp (a mirror), and VIDEO_CONVERTER_YTDLP_KEY another key the release\n"
           "must be signed with: setting it decides whose code the program will run.\n"
           "VIDEO_CONVERTER_RETRY_PAUSES (\"FIRST,LONGEST\" in milliseconds) sets a watch's\n"
           "pauses before it tries a failed file again.\n";
}

}  // namespace cli_args
