// The text model's speed: TextModel::Judge on texts and on random bytes of 64 and 512 bytes, in
// a single-byte code page, a double-byte one and UTF-8. Judge runs once or twice for every row
// that scan and rekey read, so its cost per byte should stay near that of deciphering the row.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "rekey/TextModel.h"
#include "text/CodePage.h"

namespace {

using velmora::rekey::TextModel;

std::string Text(uint32_t codePage, size_t size) {
    const char* utf8 = codePage == 932 ? "東京都千代田区丸の内1-9-1 グラントウキョウ、山田太郎様 ご注文番号 2024-0317-001。"
                                       : "Jean-Baptiste Lefèvre, 12 rue de la Paix, 75002 Paris; anna@example.com. ";
    velmora::text::CodePageConverter converter(codePage);
    std::string piece, out;
    converter.ToCodePage(utf8, piece);
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

// Random bytes without a zero byte (which would end Judge at once): the whole value is read.
std::string RandomBytes(size_t size) {
    std::mt19937_64 rng(1);  // fixed: the same bytes in every run
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(1 + rng() % 255);
    return out;
}

void Judge(benchmark::State& state, uint32_t codePage, bool random) {
    const TextModel model(codePage);
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string bytes = random ? RandomBytes(size) : Text(codePage, size);
    for (auto _ : state) benchmark::DoNotOptimize(model.Judge(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(Judge, text_1252, 1252, false)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(Judge, random_1252, 1252, true)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(Judge, text_932, 932, false)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(Judge, random_932, 932, true)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(Judge, text_65001, 65001, false)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(Judge, random_65001, 65001, true)->Arg(64)->Arg(512);

BENCHMARK_MAIN();
