// Measures the text model (rekey/TextModel.h): how often a value made under another key is
// taken for text, how often a real text is taken for random bytes, and how often the model
// cannot decide. A measurement, not a test: docs/rekey.md reports what it printed.
//
//   velmora_text_model_measure bounds [--blocks N] [--check N] [--seed S] [CP...]
//       Upper bounds on the verdict rates of uniformly random enciphered bytes of 1 to N blocks
//       (4). The score, log2(0.75 * 2^S1 + 0.25 * 2^S2) (in 932 with a third model, the
//       readings', S3), adds nothing up character by character, but each of its models'
//       log-ratios does: a dynamic program gives the distribution of the trained one's, S1 (per
//       class and byte length, the number of byte sequences; bins of 1/64 bit, rounded up), and
//       likewise of the readings' one, S3 (per group); another the exact one of the made-up
//       strings' one, S2; the rate of score >= s is then at most P(S1 >= s) + P(S2 >= s)
//       (+ P(S3 >= s)), a union bound over the models, and at most the least of the splits that
//       BoundMixture describes. The clear tail is taken to pass the hard rules, and a character
//       cut by the end of the enciphered part to be valid (upper bounds too). --check N also
//       samples N random values of one and two blocks and prints their rates next to the bounds
//       and to an exact lower bound. The seed (--seed, else VELMORA_TEST_SEED, else a random one)
//       is printed.
//   velmora_text_model_measure sample DIR [--texts N] [--wrong N] [--seed S] [--worst K] [CP...]
//       Samples from the held-out corpora that bench/text_model/corpus.py writes into DIR: per
//       length band, N texts of the code page's own corpus and N of the English one (100,000),
//       judged as they are; and N values made under another key (1,000,000): a text of the
//       corpus enciphered under a random key and deciphered under another random key. Prints
//       the K lowest-scoring texts of each corpus, and the score below which one text in 10,000
//       lies. Then the made-up database values of DIR/madeup-CP.txt whose length is in the band,
//       each whole and once, likewise those of DIR/halfwidth.txt (half-width katakana: in the
//       code pages that hold them), and N made-up values of each ValueKind (passwords, tokens,
//       digests, UUIDs, API keys, mixes with the code page's letters). The seed (--seed, else
//       VELMORA_TEST_SEED, else a random one) is printed.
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
#include <tuple>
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

// --- bounds on the rates of random bytes ----------------------------------------------------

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

// By the number k (1 to 3) of its bytes that lie in the enciphered part, the chance that k random
// bytes begin a character that the end of the enciphered part cuts: such a character is no
// evidence, and it is taken to pass the hard rules (an upper bound).
std::array<double, 4> StraddleWeights(const TextModel& model) {
    std::array<double, 4> weights{};
    if (model.codePage() == 65001) {
        for (size_t k = 1; k <= 3; ++k)
            weights[k] = static_cast<double>(Utf8ProperPrefixes(k)) / std::pow(256.0, static_cast<double>(k));
    } else {
        weights[1] = model.LeadBytes() / 256.0;
    }
    return weights;
}

// A model whose log-ratio adds up character by character, each character's score depending on
// the context that the characters before it left: the trained model (the context is the classes
// of the two characters before) and the readings' model (the group of the one before). Each kind
// is a class or group and a byte length, with the chance that random bytes begin such a
// character; controls that a model makes impossible are no kind of it.
struct Chain {
    struct Kind {
        size_t bytes;
        double weight;  // the number of such characters over 256^bytes
    };
    size_t contexts = 0, start = 0;
    std::vector<Kind> kinds;
    std::vector<double> score;  // [context * kinds.size() + kind]
    std::vector<size_t> next;   // the context after it, likewise
};

Chain TrainedChain(const TextModel& model) {
    Chain chain;
    chain.contexts = velmora::rekey::kTextContextCount;
    chain.start = TextModel::kStart;
    std::vector<TextClass> classes;
    for (size_t c = 0; c < velmora::rekey::kTextClassCount; ++c) {
        for (size_t b = 1; b <= 4; ++b) {
            const uint64_t members = model.ClassMembers(static_cast<TextClass>(c), b);
            if (members == 0) continue;
            chain.kinds.push_back({b, static_cast<double>(members) / std::pow(256.0, static_cast<double>(b))});
            classes.push_back(static_cast<TextClass>(c));
        }
    }
    for (size_t p = 0; p < chain.contexts; ++p) {
        for (size_t k = 0; k < chain.kinds.size(); ++k) {
            chain.score.push_back(model.CharacterScore(p, classes[k], chain.kinds[k].bytes));
            chain.next.push_back(TextModel::NextContext(p, classes[k]));
        }
    }
    return chain;
}

Chain ReadingChain(const TextModel& model) {
    using velmora::rekey::ReadingGroup;
    Chain chain;
    chain.contexts = velmora::rekey::kReadingGroupCount + 1;
    chain.start = TextModel::kReadingStart;
    std::vector<ReadingGroup> groups;
    for (size_t g = 0; g < velmora::rekey::kReadingGroupCount; ++g) {
        for (size_t b = 1; b <= 2; ++b) {
            const uint64_t members = model.ReadingMembers(static_cast<ReadingGroup>(g), b);
            if (members == 0) continue;
            chain.kinds.push_back({b, static_cast<double>(members) / std::pow(256.0, static_cast<double>(b))});
            groups.push_back(static_cast<ReadingGroup>(g));
        }
    }
    for (size_t p = 0; p < chain.contexts; ++p) {
        for (size_t k = 0; k < chain.kinds.size(); ++k) {
            chain.score.push_back(model.ReadingCharacterScore(p, groups[k], chain.kinds[k].bytes));
            chain.next.push_back(static_cast<size_t>(groups[k]));
        }
    }
    return chain;
}

// The distribution of a chain's log-ratio alone (S1 or S3: its character scores summed, without
// its share in the mixture) over uniformly random enciphered bytes, at the end of each block: a
// dynamic program over the context and the score, in bins of 1/64 bit, each character's score
// rounded up, so that every tail read from it is an upper bound. Only byte strings that pass the
// hard rules and the chain's own (S3: no control) count (the clear tail and a cut character are
// taken to pass).
struct ChainTails {
    long low = 0;                               // the score of bin 0, in 1/64 bit; below it, clamped there
    std::vector<std::vector<double>> byBlocks;  // [blocks - 1][bin]: the probability of that bin and above
    // An upper bound on P(S >= bits) over `blocks` enciphered blocks.
    double Tail(size_t blocks, double bits) const {
        const std::vector<double>& above = byBlocks[blocks - 1];
        if (bits == -INFINITY) return above[0];
        const double bin = std::ceil(bits * kBinsPerBit) - static_cast<double>(low);
        if (bin >= static_cast<double>(above.size())) return 0;
        return above[bin <= 0 ? 0 : static_cast<size_t>(bin)];
    }
    double Passing(size_t blocks) const { return Tail(blocks, -INFINITY); }
};

// `lowestBits`: the lowest threshold that a tail will be read at (scores far below it are clamped).
ChainTails ChainDistribution(const TextModel& model, const Chain& chain, size_t maxBlocks, double lowestBits) {
    const size_t kinds = chain.kinds.size();
    size_t longest = 1;
    for (const Chain::Kind& kind : chain.kinds) longest = std::max(longest, kind.bytes);
    std::vector<long> shift(chain.contexts * kinds);
    double maxGainPerByte = 0;
    for (size_t p = 0; p < chain.contexts; ++p) {
        for (size_t k = 0; k < kinds; ++k) {
            const double score = chain.score[p * kinds + k];
            maxGainPerByte = std::max(maxGainPerByte, score / static_cast<double>(chain.kinds[k].bytes));
            shift[p * kinds + k] = static_cast<long>(std::ceil(score * kBinsPerBit));
        }
    }
    const size_t maxBytes = 16 * maxBlocks;
    // Below `low` a score cannot come back above lowestBits within maxBytes: it is clamped there.
    const long reach = static_cast<long>(std::ceil((maxGainPerByte * static_cast<double>(maxBytes) + 2) * kBinsPerBit));
    const long low = static_cast<long>(std::floor(lowestBits * kBinsPerBit)) - reach;
    const long high = reach + 64;
    const long bins = high - low + 1;
    const size_t slots = longest + 1;
    // dp[position % slots][context]: the probability that the characters end exactly at the
    // position, in that context, by score bin, with the range of bins that are not zero.
    struct Row {
        std::vector<double> p;
        long first = 0, last = -1;
    };
    std::vector<std::vector<Row>> dp(slots, std::vector<Row>(chain.contexts));
    for (auto& slot : dp) {
        for (Row& row : slot) row.p.assign(static_cast<size_t>(bins), 0.0);
    }
    auto row = [&](size_t position, size_t context) -> Row& { return dp[position % slots][context]; };
    row(0, chain.start).p[static_cast<size_t>(-low)] = 1.0;
    row(0, chain.start).first = row(0, chain.start).last = -low;
    const std::array<double, 4> straddleWeight = StraddleWeights(model);

    ChainTails tails;
    tails.low = low;
    for (size_t position = 0; position <= maxBytes; ++position) {
        if (position > 0 && position % 16 == 0) {
            std::vector<double> total(static_cast<size_t>(bins), 0.0);
            for (size_t k = 0; k <= 3; ++k) {
                const double weight = k == 0 ? 1.0 : straddleWeight[k];
                if (weight == 0 || k >= slots) continue;
                for (size_t p = 0; p < chain.contexts; ++p) {
                    const Row& r = row(position - k, p);
                    for (long i = r.first; i <= r.last; ++i)
                        total[static_cast<size_t>(i)] += weight * r.p[static_cast<size_t>(i)];
                }
            }
            for (size_t i = total.size() - 1; i > 0; --i) total[i - 1] += total[i];  // the tails, read in one step
            tails.byBlocks.push_back(std::move(total));
        }
        if (position == maxBytes) break;
        // The slot of position + longest held position - 1, which no readout needs any more.
        for (Row& r : dp[(position + longest) % slots]) {
            std::fill(r.p.begin(), r.p.end(), 0.0);
            r.first = 0, r.last = -1;
        }
        for (size_t p = 0; p < chain.contexts; ++p) {
            const Row& from = row(position, p);
            if (from.last < from.first) continue;
            for (size_t k = 0; k < kinds; ++k) {
                if (position + chain.kinds[k].bytes > maxBytes) continue;
                Row& to = row(position + chain.kinds[k].bytes, chain.next[p * kinds + k]);
                const long d = shift[p * kinds + k];
                const double weight = chain.kinds[k].weight;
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
    return tails;
}

// The distribution of the made-up strings' log-ratio S2 over uniformly random enciphered bytes,
// exact: a character's score depends only on whether it is a control (then S2 is minus
// infinity), one byte of printable ASCII, or another character, and on its byte length, so after
// `position` bytes S2 = nAscii * a + nOther * o + 8 * position. The dynamic program runs over
// (position, nAscii, nOther); cut characters and the clear tail as above.
struct MadeUpTails {
    // [blocks - 1]: the scores S2 in rising order, and the probability of that score and above
    // (over all values, and over the values whose enciphered part ends at a character only, as
    // random bytes with no clear tail are: a cut character there is a lone lead byte).
    struct Above {
        double score, all, whole;
    };
    std::vector<std::vector<Above>> byBlocks;
    // P(S2 >= bits); without `cut`, over the values whose enciphered part ends at a character.
    double Tail(size_t blocks, double bits, bool cut = true) const {
        const std::vector<Above>& above = byBlocks[blocks - 1];
        // A hair low: rounding adds.
        const auto at = std::lower_bound(above.begin(), above.end(), bits - 1e-9,
                                         [](const Above& a, double b) { return a.score < b; });
        return at == above.end() ? 0.0 : cut ? at->all : at->whole;
    }
};

MadeUpTails MadeUpDistribution(const TextModel& model, size_t maxBlocks) {
    const size_t maxBytes = 16 * maxBlocks, side = maxBytes + 1;
    // The characters but the controls, by byte length; those of one byte less printable ASCII.
    double others[5] = {};
    for (size_t c = 0; c < velmora::rekey::kTextClassCount; ++c) {
        if (static_cast<TextClass>(c) == TextClass::Control) continue;
        for (size_t b = 1; b <= 4; ++b)
            others[b] += static_cast<double>(model.ClassMembers(static_cast<TextClass>(c), b));
    }
    others[1] -= 95;
    const double ascii = model.MadeUpCharacterScore(TextClass::Lower, true, 1) - 8.0;
    const double other = model.MadeUpCharacterScore(TextClass::Letter4, false, 1) - 8.0;
    std::vector<double> dp(side * side * side, 0.0);  // [position][nAscii][nOther]
    auto at = [&](size_t position, size_t nAscii, size_t nOther) -> double& {
        return dp[(position * side + nAscii) * side + nOther];
    };
    at(0, 0, 0) = 1.0;
    for (size_t position = 0; position < maxBytes; ++position) {
        for (size_t a = 0; a <= position; ++a) {
            for (size_t o = 0; a + o <= position; ++o) {
                const double p = at(position, a, o);
                if (p == 0) continue;
                at(position + 1, a + 1, o) += p * 95.0 / 256.0;
                for (size_t b = 1; b <= 4 && position + b <= maxBytes; ++b)
                    at(position + b, a, o + 1) += p * others[b] / std::pow(256.0, static_cast<double>(b));
            }
        }
    }
    const std::array<double, 4> straddleWeight = StraddleWeights(model);
    MadeUpTails tails;
    for (size_t blocks = 1; blocks <= maxBlocks; ++blocks) {
        std::vector<MadeUpTails::Above> scores;
        for (size_t k = 0; k <= 3; ++k) {
            const double weight = k == 0 ? 1.0 : straddleWeight[k];
            if (weight == 0) continue;
            const size_t position = 16 * blocks - k;
            for (size_t a = 0; a <= position; ++a) {
                for (size_t o = 0; a + o <= position; ++o) {
                    const double p = at(position, a, o);
                    if (p == 0) continue;
                    const double score = static_cast<double>(a) * ascii + static_cast<double>(o) * other +
                                         8.0 * static_cast<double>(position);
                    scores.push_back({score, weight * p, k > 0 ? 0.0 : weight * p});
                }
            }
        }
        std::sort(scores.begin(), scores.end(),
                  [](const MadeUpTails::Above& a, const MadeUpTails::Above& b) { return a.score < b.score; });
        for (size_t i = scores.size(); i-- > 1;) {
            scores[i - 1].all += scores[i].all;
            scores[i - 1].whole += scores[i].whole;
        }
        tails.byBlocks.push_back(std::move(scores));
    }
    return tails;
}

// The tails of the models of a code page's mixture: the trained one's, the made-up strings' and,
// where the code page has it, the readings'.
struct ModelTails {
    ChainTails trained;
    MadeUpTails madeUp;
    bool readings = false;
    ChainTails reading;
};

// Upper bounds on P(score >= bits) of the mixture, score = log2(sum of w_i * 2^S_i) with the
// shares w_i adding up to 1 (two models, or three). For every split l_i of 1 (each l_i in (0, 1),
// adding up to 1) the score reaches `bits` only if w_i * 2^S_i >= l_i * 2^bits for some i, so
// P(score >= bits) <= the sum over i of P(S_i >= bits + log2(l_i / w_i)): a union bound over the
// models. At l_i = w_i that is the sum of the P(S_i >= bits) (the score is at most the largest
// S_i); the least over a grid of splits (steps of 0.01) is as sound and often much lower, since
// S2 alone reaches a threshold that its share of a quarter keeps the mixture below.
struct MixtureBound {
    double atMax = 0, least = 0;
};

MixtureBound BoundMixture(const TextModel& model, const ModelTails& tails, size_t blocks, double bits) {
    const double w1 = std::exp2(model.TrainedShareBits()), w2 = std::exp2(model.MadeUpShareBits());
    const double w3 = std::exp2(model.ReadingShareBits());  // 0 without the readings' model
    auto trained = [&](double l) { return tails.trained.Tail(blocks, bits + std::log2(l / w1)); };
    auto madeUp = [&](double l) { return tails.madeUp.Tail(blocks, bits + std::log2(l / w2)); };
    auto reading = [&](double l) {
        return tails.readings ? tails.reading.Tail(blocks, bits + std::log2(l / w3)) : 0.0;
    };
    MixtureBound bound;
    bound.atMax = trained(w1) + madeUp(w2) + (tails.readings ? reading(w3) : 0.0);
    bound.least = bound.atMax;
    for (int i = 1; i < 100; ++i) {
        const double l1 = i / 100.0;
        if (!tails.readings) {
            bound.least = std::min(bound.least, trained(l1) + madeUp(1 - l1));
            continue;
        }
        for (int j = 1; i + j < 100; ++j) {
            const double l2 = j / 100.0, l3 = (100 - i - j) / 100.0;
            bound.least = std::min(bound.least, trained(l1) + madeUp(l2) + reading(l3));
        }
    }
    return bound;
}

// The lowest threshold that BoundMixture reads from a model of share `shareBits`, below `bits`:
// at l = 0.01.
double LowestThreshold(double shareBits, double bits) { return bits + std::log2(0.01) - shareBits - 1; }

std::string RandomBytes(std::mt19937_64& rng, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = rng();
        for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
    return bytes;
}

// Prints the bounds for 1 to maxBlocks blocks; with checks > 0, also the rates of `checks` values
// of random bytes of one and of two blocks at a few thresholds, next to the bounds on them.
void MeasureBounds(uint32_t codePage, size_t maxBlocks, uint64_t checks, uint64_t seed) {
    const TextModel model(codePage);
    const double textAt = model.textAtBits(), notTextBelow = model.notTextBelowBits();
    const double checked[] = {notTextBelow, notTextBelow / 2, 0, 5, 10, 15, textAt};
    double lowest = notTextBelow;
    for (const double t : checked) lowest = std::min(lowest, t);
    ModelTails tails;
    tails.trained = ChainDistribution(model, TrainedChain(model), maxBlocks,
                                      LowestThreshold(model.TrainedShareBits(), lowest));
    tails.madeUp = MadeUpDistribution(model, maxBlocks);
    tails.readings = model.HasReadings();
    if (tails.readings) {
        tails.reading = ChainDistribution(model, ReadingChain(model), maxBlocks,
                                          LowestThreshold(model.ReadingShareBits(), lowest));
    }
    std::printf("code page %u: Text at %.1f bits, NotText below %.1f bits; bound on Text %.3g at every length%s\n",
                codePage, textAt, notTextBelow, 1.25 * std::pow(2.0, -textAt),
                tails.readings ? "; three models (S3: the readings')" : "");
    std::printf("  %5s %10s | %9s %9s %9s %10s %10s | %9s %9s %9s %10s %10s\n", "bytes", "hard rules", "S1>=Text",
                "S2>=Text", "S3>=Text", "Text<=max", "Text<=", "S1>=NT", "S2>=NT", "S3>=NT", "notNT<=max", "notNT<=");
    auto readingTail = [&](size_t blocks, double bits) -> std::string {
        if (!tails.readings) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2g", tails.reading.Tail(blocks, bits));
        return text;
    };
    for (size_t blocks = 1; blocks <= maxBlocks; ++blocks) {
        const MixtureBound text = BoundMixture(model, tails, blocks, textAt);
        const MixtureBound above = BoundMixture(model, tails, blocks, notTextBelow);
        std::printf("  %5zu %10.3g | %9.2g %9.2g %9s %10.2g %10.2g | %9.2g %9.2g %9s %10.2g %10.2g\n", 16 * blocks,
                    tails.trained.Passing(blocks), tails.trained.Tail(blocks, textAt),
                    tails.madeUp.Tail(blocks, textAt), readingTail(blocks, textAt).c_str(), text.atMax, text.least,
                    tails.trained.Tail(blocks, notTextBelow), tails.madeUp.Tail(blocks, notTextBelow),
                    readingTail(blocks, notTextBelow).c_str(), above.atMax, above.least);
    }
    if (checks == 0) return;
    std::mt19937_64 rng(seed ^ (static_cast<uint64_t>(codePage) * 0x9E3779B97F4A7C15ull));
    for (size_t blocks = 1; blocks <= std::min<size_t>(2, maxBlocks); ++blocks) {
        uint64_t reached[std::size(checked)] = {};
        for (uint64_t i = 0; i < checks; ++i) {
            const double score = model.Score(RandomBytes(rng, 16 * blocks));
            for (size_t t = 0; t < std::size(checked); ++t) reached[t] += score >= checked[t];
        }
        // The score is at least S2 + madeUpShare: P(S2 >= s - madeUpShare), exact, is a lower bound
        // (over values that end at a character: with no clear tail a cut character is a lone lead byte).
        std::printf("  %zu bytes, %" PRIu64
                    " random values: P(score >= s) lower bound / sampled / upper bound (least, at max)\n",
                    16 * blocks, checks);
        for (size_t t = 0; t < std::size(checked); ++t) {
            const MixtureBound bound = BoundMixture(model, tails, blocks, checked[t]);
            std::printf("    s = %6.1f: %10.3g / %10.3g (%" PRIu64 ") / %10.3g, %10.3g\n", checked[t],
                        tails.madeUp.Tail(blocks, checked[t] - model.MadeUpShareBits(), false),
                        static_cast<double>(reached[t]) / static_cast<double>(checks), reached[t], bound.least,
                        bound.atMax);
        }
    }
    std::fflush(stdout);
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
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // each paragraph's first byte and length
    size_t paragraphs = 0, refused = 0;
};

// Without `required`, a missing file leaves the corpus empty.
bool LoadCorpus(const std::string& path, velmora::text::CodePageConverter& converter, Corpus& corpus,
                bool required = true) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!required) return false;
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
        corpus.spans.emplace_back(static_cast<uint32_t>(base), static_cast<uint32_t>(bytes.size()));
        corpus.characterStart.insert(corpus.characterStart.end(), starts.begin(), starts.end());
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i == 0 || bytes[i - 1] == ' ' || bytes[i - 1] == '\n')
                corpus.wordStarts.push_back(static_cast<uint32_t>(base + i));
        }
    }
    return true;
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

// Values that databases hold and that are like no language: the trained model alone took many of
// them for random bytes. Each is made up at random, of a length in a band of bytes.
enum class ValueKind { Password, Alphanumeric, Hex, Uuid, ApiKey, Mix10, Mix20, Mix40 };
const ValueKind kValueKinds[] = {ValueKind::Password, ValueKind::Alphanumeric, ValueKind::Hex,   ValueKind::Uuid,
                                 ValueKind::ApiKey,   ValueKind::Mix10,        ValueKind::Mix20, ValueKind::Mix40};

const char* KindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::Password: return "password";
        case ValueKind::Alphanumeric: return "alphanumeric";
        case ValueKind::Hex: return "hex digest";
        case ValueKind::Uuid: return "UUID";
        case ValueKind::ApiKey: return "API key";
        case ValueKind::Mix10: return "mix 10%";
        case ValueKind::Mix20: return "mix 20%";
        case ValueKind::Mix40: return "mix 40%";
    }
    return "";
}

class ValueMaker {
public:
    // The code page's own letters are those of its two commonest bands (accented letters, Cyrillic,
    // kana and the commonest ideographs), in its bytes.
    ValueMaker(uint32_t codePage, velmora::text::CodePageConverter& converter) {
        for (size_t t = 0; t < velmora::rekey::kTextModelTableCount; ++t) {
            const velmora::rekey::TextModelTable& table = velmora::rekey::kTextModelTables[t];
            if (table.codePage != codePage) continue;
            std::string utf8, bytes;
            for (size_t b = 0; b < 2; ++b) {
                for (size_t i = 0; i < table.bands[b].count; ++i) {
                    utf8.clear();
                    velmora::text::AppendUtf8(table.bands[b].letters[i], utf8);
                    char32_t refused = 0;
                    if (converter.TryToCodePage(utf8, bytes, refused)) m_letters.push_back(bytes);
                }
            }
        }
    }

    // A value of the kind of `from` to `to - 1` bytes; false when the kind has no such length.
    bool Make(ValueKind kind, std::mt19937_64& rng, size_t from, size_t to, std::string& out) const {
        static const char kHex[] = "0123456789abcdef", kHexUpper[] = "0123456789ABCDEF";
        static const char kAlphanumeric[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        static const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        static const char* const kKeyPrefixes[] = {"", "", "sk_live_", "pk_test_", "AKIA", "ghp_", "xoxb-", "AIza"};
        auto length = [&](size_t shortest, size_t longest) -> size_t {
            const size_t a = std::max(from, shortest), b = std::min(to - 1, longest);
            return a > b ? 0 : a + rng() % (b - a + 1);
        };
        auto draw = [&](const char* alphabet, size_t size, size_t n) {
            for (size_t i = 0; i < n; ++i) out += alphabet[rng() % size];
        };
        out.clear();
        switch (kind) {
            case ValueKind::Password: {  // the 94 graphic characters of ASCII, 16 to 64 of them
                const size_t n = length(16, 64);
                for (size_t i = 0; i < n; ++i) out += static_cast<char>(0x21 + rng() % 94);
                return n > 0;
            }
            case ValueKind::Alphanumeric: {
                const size_t n = length(16, 511);
                draw(kAlphanumeric, 62, n);
                return n > 0;
            }
            case ValueKind::Hex: {  // a 64-bit value, MD5, SHA-1, SHA-256, SHA-512
                std::vector<size_t> sizes;
                for (const size_t n : {16, 32, 40, 64, 128})
                    if (n >= from && n < to) sizes.push_back(n);
                if (sizes.empty()) return false;
                draw(rng() % 4 == 0 ? kHexUpper : kHex, 16, sizes[rng() % sizes.size()]);
                return true;
            }
            case ValueKind::Uuid: {
                const bool braces = rng() % 8 == 0;
                const size_t size = braces ? 38 : 36;
                if (size < from || size >= to) return false;
                const char* alphabet = rng() % 4 == 0 ? kHexUpper : kHex;
                if (braces) out += '{';
                for (const size_t n : {8, 4, 4, 4, 12}) {
                    if (n != 8) out += '-';
                    draw(alphabet, 16, n);
                }
                if (braces) out += '}';
                return true;
            }
            case ValueKind::ApiKey: {  // a vendor's prefix, then base64url, or base64 with its padding
                const size_t n = length(20, 200);
                if (n == 0) return false;
                out = kKeyPrefixes[rng() % std::size(kKeyPrefixes)];
                const bool padded = rng() % 3 == 0;
                const size_t padding = padded ? rng() % 3 : 0;
                draw(padded ? kBase64 : kBase64Url, 64, n - padding - out.size());
                out.append(padding, '=');
                return true;
            }
            case ValueKind::Mix10:
            case ValueKind::Mix20:
            case ValueKind::Mix40: {  // graphic ASCII, and each character one of the code page's letters
                if (m_letters.empty()) return false;
                const double share = kind == ValueKind::Mix10 ? 0.1 : kind == ValueKind::Mix20 ? 0.2 : 0.4;
                std::uniform_real_distribution<double> unit(0, 1);
                for (;;) {
                    const size_t n = length(16, 511);
                    if (n == 0) return false;
                    out.clear();
                    while (out.size() < n) {
                        if (unit(rng) < share)
                            out += m_letters[rng() % m_letters.size()];
                        else
                            out += static_cast<char>(0x21 + rng() % 94);
                    }
                    if (out.size() < to) return true;  // else a letter of several bytes overshot the band
                }
            }
        }
        return false;
    }

private:
    std::vector<std::string> m_letters;
};

void RandomKey(std::mt19937_64& rng, unsigned char (&key)[16]) {
    for (auto& byte : key) byte = static_cast<unsigned char>(rng());
}

// Keeps the `worst` lowest-scoring texts, in UTF-8.
void KeepLowest(std::vector<std::pair<double, std::string>>& lowest, size_t worst, double score,
                std::string_view text, velmora::text::CodePageConverter& converter) {
    if (worst == 0 || (lowest.size() >= worst && score >= lowest.back().first)) return;
    std::string utf8;
    converter.FromCodePage(text, utf8);
    lowest.emplace_back(score, utf8);
    std::sort(lowest.begin(), lowest.end());
    if (lowest.size() > worst) lowest.pop_back();
}

void PrintLowest(const std::vector<std::pair<double, std::string>>& lowest) {
    for (const auto& [score, text] : lowest) {
        std::string shown;
        for (const char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::printf("      %8.1f  %s\n", score, shown.c_str());
    }
}

// Judges each value of the corpus whole and once, by length band.
void JudgeWholeValues(const char* title, const Corpus& values, const TextModel& model,
                      velmora::text::CodePageConverter& converter, size_t worst) {
    std::printf("  %s, whole (%zu, %zu refused):\n  %-9s | %-50s\n", title, values.paragraphs, values.refused,
                "bytes", "n NotText Undecided Text lowest q(1e-4)");
    for (size_t b = 0; b < kBandCount; ++b) {
        std::vector<std::pair<uint32_t, uint32_t>> inBand;
        for (const auto& span : values.spans)
            if (span.second >= kBands[b].from && span.second < kBands[b].to) inBand.push_back(span);
        if (inBand.empty()) continue;
        Tally tally;
        std::vector<std::pair<double, std::string>> lowest;
        for (const auto& span : inBand) {
            const std::string_view value = std::string_view(values.bytes).substr(span.first, span.second);
            const double score = model.Score(value);
            tally.Add(model.Judge(value), score, true);
            KeepLowest(lowest, worst, score, value, converter);
        }
        std::printf("  %3zu-%-5zu | %8" PRIu64 " %7" PRIu64 " %9" PRIu64 " %8" PRIu64 " %8.1f %8.1f\n",
                    kBands[b].from, kBands[b].to - 1, tally.count, tally.notText, tally.undecided, tally.text,
                    tally.lowest, tally.Quantile(1e-4));
        PrintLowest(lowest);
    }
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
                KeepLowest(lowest, worst, score, text, converter);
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
        PrintLowest(lowest);
    }
    // Apart from the draws above, so that adding these leaves the texts and values above as they were.
    std::mt19937_64 other(seed ^ (static_cast<uint64_t>(codePage) * 0xC2B2AE3D27D4EB4Full) ^ 0x5EEDull);
    Corpus madeUp;
    if (LoadCorpus(folder + "/madeup-" + std::to_string(codePage) + ".txt", converter, madeUp, false))
        JudgeWholeValues("made-up database values", madeUp, model, converter, worst);
    // In the code pages that hold half-width katakana (932, 65001): the others refuse them all.
    Corpus halfWidth;
    if (LoadCorpus(folder + "/halfwidth.txt", converter, halfWidth, false) && halfWidth.paragraphs > 0)
        JudgeWholeValues("half-width katakana values", halfWidth, model, converter, worst);
    const ValueMaker maker(codePage, converter);
    std::printf("  made-up values of kinds:\n  %-13s %-9s | %-40s\n", "kind", "bytes",
                "n NotText Undecided Text lowest");
    std::string value;
    for (const ValueKind kind : kValueKinds) {
        for (size_t b = 0; b < kBandCount; ++b) {
            Tally tally;
            std::vector<std::pair<double, std::string>> lowest;
            for (uint64_t i = 0; i < texts; ++i) {
                if (!maker.Make(kind, other, kBands[b].from, kBands[b].to, value)) break;
                const double score = model.Score(value);
                tally.Add(model.Judge(value), score);
                KeepLowest(lowest, worst, score, value, converter);
            }
            if (tally.count == 0) continue;
            std::printf("  %-13s %3zu-%-5zu | %8" PRIu64 " %7" PRIu64 " %9" PRIu64 " %8" PRIu64 " %8.1f\n",
                        KindName(kind), kBands[b].from, kBands[b].to - 1, tally.count, tally.notText, tally.undecided,
                        tally.text, tally.lowest);
            PrintLowest(lowest);
        }
    }
    std::fflush(stdout);
}

uint64_t Number(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s scores [CP...] | bounds [--blocks N] [--check N] [--seed S] [CP...] | "
                     "sample DIR [--texts N] [--wrong N] "
                     "[--seed S] [--worst K] [CP...]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<uint32_t> codePages;
    size_t blocks = 4, worst = 0;
    uint64_t texts = 100000, wrong = 1000000, checks = 0, seed = 0;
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
        else if (arg == "--check" && i + 1 < argc)
            checks = Number(argv[++i]);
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
    if (mode != "sample" && mode != "bounds") return 2;
    if (!seeded) {
        const char* fromEnvironment = std::getenv("VELMORA_TEST_SEED");
        seed = fromEnvironment ? Number(fromEnvironment)
                               : (static_cast<uint64_t>(std::random_device{}()) << 32 | std::random_device{}());
    }
    std::printf("seed %" PRIu64 " (VELMORA_TEST_SEED=%" PRIu64 " or --seed %" PRIu64 " repeats it)\n", seed, seed,
                seed);
    if (mode == "bounds") {
        for (const uint32_t cp : codePages) MeasureBounds(cp, blocks, checks, seed);
        return 0;
    }
    for (const uint32_t cp : codePages) MeasureSamples(cp, folder, texts, wrong, seed, worst);
    return 0;
}
