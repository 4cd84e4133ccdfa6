// video-converter-probe: the program's own reader of media headers, for many files in one run.
//
// A batch's plan looks at every source once, and ffprobe, started once per file, spends most of
// that look loading its libraries. This helper links the same FFmpeg libraries, opens the files
// one after another in one process and answers for each what ffprobe answers to the look at a
// source (source_look::command): the same entries in the same forms (rates "num/den", times "%f"
// strings, FFmpeg's colour names, the attached_pic disposition, the language and title tags, the
// container's name, duration and tags, and the first packets' stream indexes and timestamps as
// ffprobe's "-read_intervals %+#N" counts them), so that what is decided from the answer is what
// ffprobe's answer decides.
//
//     video-converter-probe [--packets N] -- FILE...
//
// Writes one line per FILE, in order: ffprobe's JSON document for it on one line, or "null" when
// this helper gives no answer for it (the file cannot be opened or read, FFmpeg reported an error
// while reading it, or a text in it is not UTF-8). The caller asks ffprobe about those files
// itself, so that they are told of in ffprobe's own words. Each line is written as soon as it is
// known; a helper that dies leaves the lines before the file it died on.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Whether FFmpeg reported an error (what ffprobe's "-v error" would print) since the last reset.
bool g_error_reported = false;

void log_callback(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_ERROR) g_error_reported = true;
}

bool valid_utf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int more = 0;
        unsigned int code = 0;
        if (*p < 0x80) {
            ++p;
            continue;
        } else if ((*p & 0xe0) == 0xc0) {
            more = 1;
            code = *p & 0x1f;
        } else if ((*p & 0xf0) == 0xe0) {
            more = 2;
            code = *p & 0x0f;
        } else if ((*p & 0xf8) == 0xf0) {
            more = 3;
            code = *p & 0x07;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xc0) != 0x80) return false;
            code = (code << 6) | (*p & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        static const unsigned int least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }
    return true;
}

// A document under construction; `valid` goes false on a text that is not UTF-8.
struct Answer {
    nlohmann::json document = nlohmann::json::object();
    bool valid = true;

    nlohmann::json text(const char* value) {
        if (!valid_utf8(value)) valid = false;
        return valid ? nlohmann::json(value) : nlohmann::json();
    }
};

// ffprobe's form of a time: "%f" seconds, or nothing where there is no time.
void put_time(nlohmann::json& object, const char* key, int64_t ts, AVRational time_base) {
    if (ts == AV_NOPTS_VALUE) return;
    const double seconds = static_cast<double>(ts) * av_q2d(time_base);
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%f", seconds);
    object[key] = buffer;
}

std::string rational(AVRational q) {
    return std::to_string(q.num) + "/" + std::to_string(q.den);
}

// A colour entry: FFmpeg's name, or nothing where it is unspecified or has no name.
void put_colour(nlohmann::json& object, const char* key, const char* name, bool unspecified) {
    if (name && !unspecified) object[key] = name;
}

// The tags of `metadata` whose key is one of `wanted` (any case, as ffprobe matches its entries),
// or all of them for an empty `wanted`; nothing when there is no dictionary at all.
void put_tags(Answer& answer, nlohmann::json& object, const AVDictionary* metadata,
              const std::vector<const char*>& wanted) {
    if (!metadata) return;
    nlohmann::json tags = nlohmann::json::object();
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        bool shown = wanted.empty();
        for (const char* key : wanted)
            if (av_strcasecmp(key, tag->key) == 0) shown = true;
        if (!shown) continue;
        if (!valid_utf8(tag->key)) answer.valid = false;
        tags[answer.valid ? tag->key : ""] = answer.text(tag->value);
    }
    object["tags"] = std::move(tags);
}

nlohmann::json stream_object(Answer& answer, const AVStream* stream, const AVCodecContext* decoder) {
    const AVCodecParameters* par = stream->codecpar;
    nlohmann::json object = nlohmann::json::object();
    object["index"] = stream->index;
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id))
        object["codec_name"] = descriptor->name;
    if (const char* type = av_get_media_type_string(par->codec_type)) object["codec_type"] = type;
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            object["width"] = par->width;
            object["height"] = par->height;
            if (const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)))
                object["pix_fmt"] = name;
            put_colour(object, "color_range", av_color_range_name(par->color_range),
                       par->color_range == AVCOL_RANGE_UNSPECIFIED);
            put_colour(object, "color_space", av_color_space_name(par->color_space),
                       par->color_space == AVCOL_SPC_UNSPECIFIED);
            put_colour(object, "color_transfer", av_color_transfer_name(par->color_trc),
                       par->color_trc == AVCOL_TRC_UNSPECIFIED);
            put_colour(object, "color_primaries", av_color_primaries_name(par->color_primaries),
                       par->color_primaries == AVCOL_PRI_UNSPECIFIED);
            break;
        }
        case AVMEDIA_TYPE_AUDIO: {
            if (const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)))
                object["sample_fmt"] = name;
            object["sample_rate"] = std::to_string(par->sample_rate);
            object["channels"] = par->ch_layout.nb_channels;
            object["bits_per_sample"] = av_get_bits_per_sample(par->codec_id);
            break;
        }
        case AVMEDIA_TYPE_SUBTITLE: {
            if (par->width) object["width"] = par->width;
            if (par->height) object["height"] = par->height;
            break;
        }
        default: break;
    }
    object["r_frame_rate"] = rational(stream->r_frame_rate);
    object["avg_frame_rate"] = rational(stream->avg_frame_rate);
    object["time_base"] = rational(stream->time_base);
    put_time(object, "duration", stream->duration, stream->time_base);
    if (decoder && decoder->bits_per_raw_sample > 0)
        object["bits_per_raw_sample"] = std::to_string(decoder->bits_per_raw_sample);
    object["disposition"] = {
        {"attached_pic", (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0}};
    put_tags(answer, object, stream->metadata, {"language", "title"});
    // ffprobe lists a stream's side data with none of their entries, as none is asked for.
    if (stream->nb_side_data > 0)
        object["side_data_list"] = nlohmann::json::array();
    for (int i = 0; i < stream->nb_side_data; ++i)
        object["side_data_list"].push_back(nlohmann::json::object());
    return object;
}

// Whether a file that lasts `readable` of a claimed `claimed` seconds is cut short: by more than a
// second and more than 2% (footage::damage_warning's rule for a short output).
bool short_of(double readable, double claimed) {
    return claimed - readable > 1.0 && claimed - readable > 0.02 * claimed;
}

// How far the container's index says the file can be read, in AV_TIME_BASE units from the file's
// start: each stream up to its first packet that lies past the file's end, the file as far as
// its furthest stream. `whole` tells an index that lists packets up to the claimed end, all of
// them in the file (MP4's lists every packet; Matroska's cues each cluster, but a demuxer that
// found none adds the key frames it has read so far, which say nothing of the end).
std::optional<int64_t> readable_by_index(AVFormatContext* format, int64_t size, bool& whole) {
    const int64_t start = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
    std::optional<int64_t> furthest;
    int64_t listed = AV_NOPTS_VALUE;  // the latest packet the index lists
    for (unsigned int i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        const int count = avformat_index_get_entries_count(stream);
        if (count <= 0) continue;
        const AVIndexEntry* last = avformat_index_get_entry(stream, count - 1);
        if (last)
            listed = std::max(listed, av_rescale_q(last->timestamp, stream->time_base,
                                                   AV_TIME_BASE_Q) - start);
        if (last && last->pos + last->size <= size) continue;  // the usual whole file: at once
        for (int k = 0; k < count; ++k) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, k);
            if (!entry || entry->pos + entry->size <= size) continue;
            const int64_t end = av_rescale_q(entry->timestamp, stream->time_base, AV_TIME_BASE_Q);
            furthest = std::max(furthest.value_or(0), end - start);
            break;
        }
    }
    whole = !furthest && listed != AV_NOPTS_VALUE &&
            !short_of(static_cast<double>(listed) / AV_TIME_BASE,
                      static_cast<double>(format->duration) / AV_TIME_BASE);
    return furthest;
}

// How far the packets in the file's last stretch reach, in AV_TIME_BASE units from the file's
// start: for a container whose index is not in the file (Matroska keeps its cues at the end,
// which a cut takes away). The stretch is a few seconds' worth of the file's bit rate; what the
// demuxer says while it finds its way in the middle of the data is no error of the file's.
std::optional<int64_t> readable_by_tail(AVFormatContext* format, int64_t size) {
    const int64_t stretch =
        std::clamp<int64_t>(format->bit_rate > 0 ? format->bit_rate / 8 * 4 : 0, 1 << 20, 64 << 20);
    const bool reported = g_error_reported;
    std::optional<int64_t> furthest;
    if (av_seek_frame(format, -1, std::max<int64_t>(0, size - stretch), AVSEEK_FLAG_BYTE) >= 0) {
        const int64_t start = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
        AVPacket* packet = av_packet_alloc();
        while (packet && av_read_frame(format, packet) >= 0) {
            const int index = packet->stream_index;
            int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (index >= 0 && static_cast<unsigned int>(index) < format->nb_streams &&
                time != AV_NOPTS_VALUE) {
                if (packet->duration > 0) time += packet->duration;
                const int64_t end =
                    av_rescale_q(time, format->streams[index]->time_base, AV_TIME_BASE_Q) - start;
                furthest = std::max(furthest.value_or(end), end);
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    g_error_reported = reported;
    return furthest;
}

// How far a cut file can be read, in seconds from its start, when that is short of the duration
// its header claims (a file copied or written only in part); empty for a whole file, and when it
// cannot be told cheaply. The container's index tells it where there is one (MP4, QuickTime;
// nothing but the index is read, so a whole file costs next to nothing); else, for a duration
// the header states, the last packets do. A duration FFmpeg worked out from the packets'
// timestamps (MPEG-TS) or from the file's size is the readable one already.
std::optional<double> readable_seconds(AVFormatContext* format) {
    const int64_t size = format->pb ? avio_size(format->pb) : -1;
    if (size <= 0 || format->duration == AV_NOPTS_VALUE || format->duration <= 0) return std::nullopt;
    bool whole = false;
    auto readable = readable_by_index(format, size, whole);
    if (!readable && !whole && format->duration_estimation_method == AVFMT_DURATION_FROM_STREAM)
        readable = readable_by_tail(format, size);
    if (!readable) return std::nullopt;
    const double seconds = static_cast<double>(std::max<int64_t>(*readable, 0)) / AV_TIME_BASE;
    const double claimed = static_cast<double>(format->duration) / AV_TIME_BASE;
    if (!short_of(seconds, claimed)) return std::nullopt;
    return seconds;
}

// ffprobe's answer for one file, or null.
nlohmann::json look(const char* argument, int packet_limit) {
    g_error_reported = false;
    AVFormatContext* format = nullptr;
    AVDictionary* format_options = nullptr;
    // ffprobe's own setting: every program of an MPEG-TS file is read, not only the first.
    av_dict_set(&format_options, "scan_all_pmts", "1", 0);
    const int opened = avformat_open_input(&format, argument, nullptr, &format_options);
    av_dict_free(&format_options);
    if (opened < 0) return nullptr;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return nullptr;
    }
    // The streams known once the file is open; ffprobe shows no other, nor their packets.
    const unsigned int stream_count = format->nb_streams;
    std::vector<AVCodecContext*> decoders(stream_count, nullptr);
    bool failed = false;
    for (unsigned int i = 0; i < stream_count && !failed; ++i) {
        // A decoder is opened as ffprobe opens it: it tells bits_per_raw_sample.
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE) continue;
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) continue;
        AVCodecContext* decoder = avcodec_alloc_context3(codec);
        if (!decoder || avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
            avcodec_free_context(&decoder);
            failed = true;
            break;
        }
        decoder->pkt_timebase = stream->time_base;
        if (avcodec_open2(decoder, codec, nullptr) < 0) failed = true;
        decoders[i] = decoder;
    }

    Answer answer;
    if (!failed) {
        nlohmann::json packets = nlohmann::json::array();
        AVPacket* packet = av_packet_alloc();
        int counted = 0;
        // As ffprobe counts them: the packet past the last one is read, then the reading ends.
        while (packet && av_read_frame(format, packet) >= 0) {
            const int index = packet->stream_index;
            if (index >= 0 && static_cast<unsigned int>(index) < stream_count) {
                if (counted >= packet_limit) {
                    av_packet_unref(packet);
                    break;
                }
                ++counted;
                nlohmann::json entry = {{"stream_index", index}};
                put_time(entry, "pts_time", packet->pts, format->streams[index]->time_base);
                for (int i = 0; i < packet->side_data_elems; ++i)
                    entry["side_data_list"].push_back(nlohmann::json::object());
                packets.push_back(std::move(entry));
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        answer.document["packets"] = std::move(packets);

        nlohmann::json streams = nlohmann::json::array();
        for (unsigned int i = 0; i < stream_count; ++i)
            streams.push_back(stream_object(answer, format->streams[i], decoders[i]));
        answer.document["streams"] = std::move(streams);

        nlohmann::json container = nlohmann::json::object();
        container["format_name"] = answer.text(format->iformat->name);
        put_time(container, "duration", format->duration, AVRational{1, AV_TIME_BASE});
        // Not ffprobe's: only a cut file gets it (see source_look::Look).
        if (const auto readable = readable_seconds(format)) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%f", *readable);
            container["readable_duration"] = buffer;
        }
        put_tags(answer, container, format->metadata, {});
        answer.document["format"] = std::move(container);
    }
    for (auto& decoder : decoders) avcodec_free_context(&decoder);
    avformat_close_input(&format);
    if (failed || g_error_reported || !answer.valid) return nullptr;
    return std::move(answer.document);
}

int usage() {
    std::fputs("usage: video-converter-probe [--packets N] -- FILE...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int packet_limit = 600;
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            first = i + 1;
            break;
        }
        if (std::strcmp(argv[i], "--packets") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 1000000) return usage();
            packet_limit = static_cast<int>(value);
            continue;
        }
        return usage();
    }
    if (first > argc) return usage();
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(log_callback);
    for (int i = first; i < argc; ++i) {
        const nlohmann::json answer = look(argv[i], packet_limit);
        const std::string line = answer.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
