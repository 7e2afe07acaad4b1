// Measures the text model (rekey/TextModel.h): how often a value made under another key is
// taken for text, how often a real text is taken for random bytes, and how often the model
// cannot decide. A measurement, not a test: docs/rekey.md reports what it printed.
//
//   velmora_text_model_measure exact [--blocks N] [CP...]
//       The exact verdict rates of uniformly random enciphered bytes of 1 to N blocks (4),
//       from a dynamic program over the score: per character class and byte length, the
//       number of byte sequences and their score, summed over every byte string. Scores are
//       rounded up to 1/64 bit, so the Text rate is an upper bound. The clear tail is taken
//       to pass the hard rules, and a character cut by the end of the enciphered part to be
//       valid (both upper bounds too).
//   velmora_text_model_measure sample DIR [--texts N] [--wrong N] [--seed S] [--worst K] [CP...]
//       Samples from the held-out corpora that bench/text_model/corpus.py writes into DIR: per
//       length band, N texts of the code page's own corpus and N of the English one (100,000),
//       judged as they are; and N values made under another key (1,000,000): a text of the
//       corpus enciphered under a random key and deciphered under another random key. Prints
//       the K lowest-scoring texts of each corpus, and the score below which one text in 10,000 lies. The seed (--seed,
//       else VELMORA_TEST_SEED, else a random one) is printed.
//   velmora_text_model_measure scores [CP...]
//       The model's character scores inside runs of each class, and the classes' sizes.
// With no CP, every code page of the model (874 932 936 949 950 1250-1258 65001).
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cipher/BlockCipher.h"
#include "rekey/TextModel.h"
#include "text/CodePage.h"
#include "text/Utf8.h"

using velmora::rekey::TextClass;
using velmora::rekey::TextModel;
using velmora::rekey::TextVerdict;

namespace {

const uint32_t kAllCodePages[] = {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001};

struct Band {
    size_t from, to;  // bytes, to excluded
};
const Band kBands[] = {{16, 32}, {32, 64}, {64, 128}, {128, 256}, {256, 512}};
constexpr size_t kBandCount = std::size(kBands);

// --- exact rates of random bytes -------------------------------------------------------------

constexpr double kBinsPerBit = 64;

// The number of byte strings of `length` bytes that begin a valid UTF-8 sequence of more bytes.
uint64_t Utf8ProperPrefixes(size_t length) {
    std::set<uint32_t> prefixes;
    std::string utf8;
    for (char32_t c = 0x80; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        utf8.clear();
        velmora::text::AppendUtf8(c, utf8);
        if (utf8.size() <= length) continue;
        uint32_t prefix = 0;
        for (size_t i = 0; i < length; ++i) prefix = prefix << 8 | static_cast<unsigned char>(utf8[i]);
        prefixes.insert(prefix);
    }
    return prefixes.size();
}

void MeasureExact(uint32_t codePage, size_t maxBlocks) {
    const TextModel model(codePage);
    constexpr size_t kContexts = velmora::rekey::kTextContextCount;
    struct Step {
        TextClass next;
        size_t bytes;
        double weight;
    };
    std::vector<Step> kinds;  // the classes and lengths that have characters
    size_t longest = 1;
    for (size_t c = 0; c < velmora::rekey::kTextClassCount; ++c) {
        for (size_t b = 1; b <= 4; ++b) {
            const uint64_t members = model.ClassMembers(static_cast<TextClass>(c), b);
            if (members == 0) continue;
            kinds.push_back(
                {static_cast<TextClass>(c), b, static_cast<double>(members) / std::pow(256.0, static_cast<double>(b))});
            longest = std::max(longest, b);
        }
    }
    std::vector<long> shift(kContexts * kinds.size());
    double maxGainPerByte = 0;
    for (size_t p = 0; p < kContexts; ++p) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            const double score = model.CharacterScore(p, kinds[k].next, kinds[k].bytes);
            maxGainPerByte = std::max(maxGainPerByte, score / static_cast<double>(kinds[k].bytes));
            shift[p * kinds.size() + k] = static_cast<long>(std::ceil(score * kBinsPerBit));
        }
    }
    const size_t maxBytes = 16 * maxBlocks;
    // Below `low` a score cannot come back above notTextBelow within maxBytes: it is clamped there.
    const long reach = static_cast<long>(std::ceil((maxGainPerByte * static_cast<double>(maxBytes) + 2) * kBinsPerBit));
    const long low = static_cast<long>(std::floor(model.notTextBelowBits() * kBinsPerBit)) - reach;
    const long high = reach + 64;
    const long bins = high - low + 1;
    const size_t slots = longest + 1;
    // dp[position % slots][context]: the probability that the characters end exactly at the
    // position, in that context, by score bin, with the range of bins that are not zero.
    struct Row {
        std::vector<double> p;
        long first = 0, last = -1;
    };
    std::vector<std::vector<Row>> dp(slots, std::vector<Row>(kContexts));
    for (auto& slot : dp) {
        for (Row& row : slot) row.p.assign(static_cast<size_t>(bins), 0.0);
    }
    auto row = [&](size_t position, size_t context) -> Row& { return dp[position % slots][context]; };
    row(0, TextModel::kStart).p[static_cast<size_t>(-low)] = 1.0;
    row(0, TextModel::kStart).first = row(0, TextModel::kStart).last = -low;

    double straddleWeight[4] = {0, 0, 0, 0};  // by the number of enciphered bytes of the cut character
    if (codePage == 65001) {
        for (size_t k = 1; k <= 3; ++k)
            straddleWeight[k] = static_cast<double>(Utf8ProperPrefixes(k)) / std::pow(256.0, static_cast<double>(k));
    } else {
        straddleWeight[1] = model.LeadBytes() / 256.0;
    }

    std::printf("code page %u: Text at %.1f bits, NotText below %.1f bits; bound on Text %.3g at every length\n",
                codePage, model.textAtBits(), model.notTextBelowBits(), 1.25 * std::pow(2.0, -model.textAtBits()));
    const double tails[] = {-40, -30, -20, -10, 0, 10};
    std::printf("  %6s %10s %10s %10s %10s |", "bytes", "hard rules", "Text", "Undecided", "NotText");
    for (const double t : tails) std::printf(" >=%-7.0f", t);
    std::printf("\n");
    const long textAt = static_cast<long>(std::ceil(model.textAtBits() * kBinsPerBit));
    const long notTextBelow = static_cast<long>(std::ceil(model.notTextBelowBits() * kBinsPerBit));
    for (size_t position = 0; position <= maxBytes; ++position) {
        if (position > 0 && position % 16 == 0) {
            std::vector<double> total(static_cast<size_t>(bins), 0.0);
            for (size_t k = 0; k <= 3; ++k) {
                const double weight = k == 0 ? 1.0 : straddleWeight[k];
                if (weight == 0 || k >= slots) continue;
                for (size_t p = 0; p < kContexts; ++p) {
                    const Row& r = row(position - k, p);
                    for (long i = r.first; i <= r.last; ++i)
                        total[static_cast<size_t>(i)] += weight * r.p[static_cast<size_t>(i)];
                }
            }
            double text = 0, undecided = 0, notText = 0, tail[std::size(tails)] = {};
            for (long i = 0; i < bins; ++i) {
                const long bin = i + low;
                const double mass = total[static_cast<size_t>(i)];
                (bin >= textAt ? text : bin < notTextBelow ? notText : undecided) += mass;
                for (size_t t = 0; t < std::size(tails); ++t) {
                    if (bin >= static_cast<long>(std::ceil(tails[t] * kBinsPerBit))) tail[t] += mass;
                }
            }
            std::printf("  %6zu %10.3g %10.3g %10.3g %10.3g |", position, text + undecided + notText, text, undecided,
                        notText);
            for (const double t : tail) std::printf(" %-9.2g", t);
            std::printf("\n");
            std::fflush(stdout);
        }
        if (position == maxBytes) break;
        // The slot of position + longest held position - 1, which no readout needs any more.
        for (Row& r : dp[(position + longest) % slots]) {
            std::fill(r.p.begin(), r.p.end(), 0.0);
            r.first = 0, r.last = -1;
        }
        for (size_t p = 0; p < kContexts; ++p) {
            const Row& from = row(position, p);
            if (from.last < from.first) continue;
            for (size_t k = 0; k < kinds.size(); ++k) {
                if (position + kinds[k].bytes > maxBytes) continue;
                Row& to = row(position + kinds[k].bytes, TextModel::NextContext(p, kinds[k].next));
                const long d = shift[p * kinds.size() + k];
                const double weight = kinds[k].weight;
                const long first = std::clamp(from.first + d, 0L, bins - 1),
                           last = std::clamp(from.last + d, 0L, bins - 1);
                if (to.last < to.first) to.first = first, to.last = last;
                to.first = std::min(to.first, first), to.last = std::max(to.last, last);
                double* out = to.p.data();
                const double* in = from.p.data();
                for (long i = from.first; i <= from.last; ++i) {
                    const long j = std::clamp(i + d, 0L, bins - 1);
                    out[j] += weight * in[i];
                }
            }
        }
    }
}

// The score of each class in the context of a run of each class (two characters of the row's
// class before), and after the start, for one-byte characters (of more bytes: 8 bits more a
// byte); and the classes' sizes.
void PrintScores(uint32_t codePage) {
    const TextModel model(codePage);
    static const char* const names[] = {"Ctrl", "Line", "Spc",  "Dig", "Low", "Up", "Pun", "Sym",  "XPun",
                                        "XSym", "XDig", "Mark", "L1",  "L2",  "L3", "L4",  "Start"};
    constexpr size_t kHistories = velmora::rekey::kTextHistoryCount;
    std::printf(
        "code page %u: the score of a character of the column's class after two of the row's, in bits (one byte)\n     "
        " ",
        codePage);
    for (size_t c = 0; c < velmora::rekey::kTextClassCount; ++c) std::printf("%7s", names[c]);
    std::printf("\nsize  ");
    for (size_t c = 0; c < velmora::rekey::kTextClassCount; ++c) {
        uint64_t n = 0;
        for (size_t b = 1; b <= 4; ++b) n += model.ClassMembers(static_cast<TextClass>(c), b);
        std::printf("%7" PRIu64, n);
    }
    std::printf("\n");
    for (size_t p = 0; p < kHistories; ++p) {
        std::printf("%-6s", names[p]);
        for (size_t c = 0; c < velmora::rekey::kTextClassCount; ++c) {
            std::printf("%7.1f", model.CharacterScore(p * kHistories + p, static_cast<TextClass>(c), 1));
        }
        std::printf("\n");
    }
}

// --- sampling ----------------------------------------------------------------------------------

// The texts of a corpus in the code page's bytes, paragraphs joined by line breaks, with the
// places where a character begins and those where a word begins.
struct Corpus {
    std::string bytes;
    std::vector<bool> characterStart;
    std::vector<uint32_t> wordStarts;
    size_t paragraphs = 0, refused = 0;
};

void LoadCorpus(const std::string& path, velmora::text::CodePageConverter& converter, Corpus& corpus) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string piece, bytes;
    std::vector<bool> starts;
    for (size_t from = 0; from < all.size();) {
        size_t end = all.find('\0', from);
        if (end == std::string::npos) end = all.size();
        const std::string_view paragraph(all.data() + from, end - from);
        from = end + 1;
        bytes.clear();
        starts.clear();
        bool ok = true;
        for (size_t at = 0; at < paragraph.size() && ok;) {
            char32_t c = 0;
            const size_t size = velmora::text::DecodeUtf8(paragraph, at, c);
            if (size == 0) {
                ok = false;
                break;
            }
            char32_t refused = 0;
            ok = converter.TryToCodePage(paragraph.substr(at, size), piece, refused);
            for (size_t i = 0; i < piece.size(); ++i) starts.push_back(i == 0);
            bytes += piece;
            at += size;
        }
        if (!ok) {
            ++corpus.refused;
            continue;
        }
        ++corpus.paragraphs;
        if (!corpus.bytes.empty()) {
            corpus.bytes += '\n';
            corpus.characterStart.push_back(true);
        }
        const size_t base = corpus.bytes.size();
        corpus.bytes += bytes;
        corpus.characterStart.insert(corpus.characterStart.end(), starts.begin(), starts.end());
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i == 0 || bytes[i - 1] == ' ' || bytes[i - 1] == '\n')
                corpus.wordStarts.push_back(static_cast<uint32_t>(base + i));
        }
    }
}

// A text of the corpus of `shortest` to `length` bytes, beginning at a word and ending at a
// character.
std::string_view SampleText(const Corpus& corpus, std::mt19937_64& rng, size_t shortest, size_t length) {
    for (;;) {
        const size_t start = corpus.wordStarts[rng() % corpus.wordStarts.size()];
        size_t end = std::min(start + length, corpus.bytes.size());
        while (end > start && end < corpus.bytes.size() && !corpus.characterStart[end]) --end;
        if (end - start >= shortest) return std::string_view(corpus.bytes).substr(start, end - start);
    }
}

struct Tally {
    uint64_t count = 0, text = 0, undecided = 0, notText = 0;
    double lowest = INFINITY, highest = -INFINITY;
    std::vector<float> scores;  // of texts, for the quantiles
    void Add(TextVerdict verdict, double score, bool keep = false) {
        ++count;
        (verdict == TextVerdict::Text ? text : verdict == TextVerdict::Undecided ? undecided : notText) += 1;
        lowest = std::min(lowest, score);
        highest = std::max(highest, score);
        if (keep) scores.push_back(static_cast<float>(score));
    }
    // The score below which a fraction q of the texts lie.
    double Quantile(double q) {
        if (scores.empty()) return NAN;
        const size_t at = std::min(scores.size() - 1, static_cast<size_t>(q * static_cast<double>(scores.size())));
        std::nth_element(scores.begin(), scores.begin() + static_cast<long>(at), scores.end());
        return scores[at];
    }
};

void RandomKey(std::mt19937_64& rng, unsigned char (&key)[16]) {
    for (auto& byte : key) byte = static_cast<unsigned char>(rng());
}

void MeasureSamples(uint32_t codePage, const std::string& folder, uint64_t texts, uint64_t wrong, uint64_t seed,
                    size_t worst) {
    const TextModel model(codePage);
    velmora::text::CodePageConverter converter(codePage);
    Corpus own, english;
    LoadCorpus(folder + "/" + std::to_string(codePage) + ".txt", converter, own);
    LoadCorpus(folder + "/en.txt", converter, english);
    std::mt19937_64 rng(seed ^ (static_cast<uint64_t>(codePage) * 0x9E3779B97F4A7C15ull));
    std::printf(
        "code page %u: Text at %.1f bits, NotText below %.1f bits; corpus %zu paragraphs (%zu refused), %zu bytes; "
        "English %zu paragraphs (%zu refused)\n",
        codePage, model.textAtBits(), model.notTextBelowBits(), own.paragraphs, own.refused, own.bytes.size(),
        english.paragraphs, english.refused);
    std::printf("  %-9s | %-44s | %-44s | %-40s\n", "bytes", "own texts: n NotText Undecided lowest q(1e-4)",
                "English texts: n NotText Undecided lowest q(1e-4)", "wrong key: n Text Undecided highest");
    std::string utf8;
    for (size_t b = 0; b < kBandCount; ++b) {
        std::uniform_int_distribution<size_t> lengths(kBands[b].from, kBands[b].to - 1);
        Tally ownTally, englishTally, wrongTally;
        std::vector<std::pair<double, std::string>> lowest;
        for (int which = 0; which < 2; ++which) {
            const Corpus& corpus = which == 0 ? own : english;
            Tally& tally = which == 0 ? ownTally : englishTally;
            for (uint64_t i = 0; i < texts; ++i) {
                const std::string_view text = SampleText(corpus, rng, kBands[b].from, lengths(rng));
                const double score = model.Score(text);
                tally.Add(model.Judge(text), score, true);
                if (worst > 0 && (lowest.size() < worst || score < lowest.back().first)) {
                    converter.FromCodePage(text, utf8);
                    lowest.emplace_back(score, utf8);
                    std::sort(lowest.begin(), lowest.end());
                    if (lowest.size() > worst) lowest.pop_back();
                }
            }
        }
        unsigned char keyA[16], keyB[16], value[512];
        CBlockCipher enciphering, deciphering;
        for (uint64_t i = 0; i < wrong; ++i) {
            if (i % 64 == 0) {
                RandomKey(rng, keyA);
                RandomKey(rng, keyB);
                enciphering.ExpandKey(keyB, 16, 16);
                deciphering.ExpandKey(keyA, 16, 16);
            }
            const std::string_view text = SampleText(own, rng, kBands[b].from, lengths(rng));
            const int32_t n = static_cast<int32_t>(text.size());
            enciphering.EncipherBuffer(reinterpret_cast<const unsigned char*>(text.data()), value, n);
            deciphering.DecipherBuffer(value, value, n);
            const std::string_view deciphered(reinterpret_cast<const char*>(value), text.size());
            wrongTally.Add(model.Judge(deciphered), model.Score(deciphered));
        }
        std::printf("  %3zu-%-5zu | %8" PRIu64 " %7" PRIu64 " %9" PRIu64 " %8.1f %8.1f | %8" PRIu64 " %7" PRIu64
                    " %9" PRIu64 " %8.1f %8.1f | %8" PRIu64 " %4" PRIu64 " %9" PRIu64 " %8.1f\n",
                    kBands[b].from, kBands[b].to - 1, ownTally.count, ownTally.notText, ownTally.undecided,
                    ownTally.lowest, ownTally.Quantile(1e-4), englishTally.count, englishTally.notText,
                    englishTally.undecided, englishTally.lowest, englishTally.Quantile(1e-4), wrongTally.count,
                    wrongTally.text, wrongTally.undecided, wrongTally.highest);
        for (const auto& [score, text] : lowest) {
            std::string shown;
            for (const char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            std::printf("      %8.1f  %s\n", score, shown.c_str());
        }
    }
    std::fflush(stdout);
}

uint64_t Number(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s scores [CP...] | exact [--blocks N] [CP...] | sample DIR [--texts N] [--wrong N] "
                     "[--seed S] [--worst K] [CP...]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<uint32_t> codePages;
    size_t blocks = 4, worst = 0;
    uint64_t texts = 100000, wrong = 1000000, seed = 0;
    bool seeded = false;
    std::string folder;
    int i = 2;
    if (mode == "sample") {
        if (argc < 3) return 2;
        folder = argv[i++];
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--blocks" && i + 1 < argc)
            blocks = Number(argv[++i]);
        else if (arg == "--texts" && i + 1 < argc)
            texts = Number(argv[++i]);
        else if (arg == "--wrong" && i + 1 < argc)
            wrong = Number(argv[++i]);
        else if (arg == "--worst" && i + 1 < argc)
            worst = Number(argv[++i]);
        else if (arg == "--seed" && i + 1 < argc)
            seed = Number(argv[++i]), seeded = true;
        else
            codePages.push_back(static_cast<uint32_t>(Number(argv[i])));
    }
    if (codePages.empty()) codePages.assign(std::begin(kAllCodePages), std::end(kAllCodePages));
    if (mode == "scores") {
        for (const uint32_t cp : codePages) PrintScores(cp);
        return 0;
    }
    if (mode == "exact") {
        for (const uint32_t cp : codePages) MeasureExact(cp, blocks);
        return 0;
    }
    if (mode != "sample") return 2;
    if (!seeded) {
        const char* fromEnvironment = std::getenv("VELMORA_TEST_SEED");
        seed = fromEnvironment ? Number(fromEnvironment)
                               : (static_cast<uint64_t>(std::random_device{}()) << 32 | std::random_device{}());
    }
    std::printf("seed %" PRIu64 " (VELMORA_TEST_SEED=%" PRIu64 " or --seed %" PRIu64 " repeats it)\n", seed, seed,
                seed);
    for (const uint32_t cp : codePages) MeasureSamples(cp, folder, texts, wrong, seed, worst);
    return 0;
}
