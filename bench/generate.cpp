// Deterministic batch generator for benchmarks.
//
//   generate uniform|crlf|fields|nondigit|mixed|random LINES [SEED] > batch
//
// uniform:  every line 16 random digits in four groups and an LF (20 bytes),
//           about one in ten passing, as random numbers do.
// crlf:     the same lines ended by CR LF (21 bytes), as a Windows export.
// fields:   the same cards followed by an expiry date and a name, as an
//           export of more columns: "4111 1111 1111 1111,2027-01,NAME".
// nondigit: uniform lines, one in ten with a non-digit among its digits.
// mixed:    the same cards with trailing text of 0 to 40 characters, one line
//           in 16 shorter than a card, one in 16 with a non-digit among its
//           digits, and separators that vary.
// random:   every line takes its shape at random: 65% plain, 10% ended by
//           CR LF, 15% with trailing text of 1 to 40 characters, 5% shorter
//           than a card, 5% with a non-digit among its digits; separators a
//           space or a dash. No two lines' lengths predict the next, as in
//           a batch put together from several sources: mixed's lengths are
//           regular enough for a branch predictor to learn.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned bound) { return static_cast<unsigned>(next() % bound); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s uniform|crlf|fields|nondigit|mixed|random LINES [SEED]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bool mixed = kind == "mixed";
  const bool shuffled = kind == "random";
  if (!mixed && !shuffled && kind != "uniform" && kind != "crlf" && kind != "fields" &&
      kind != "nondigit") {
    std::fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[1]);
    return 2;
  }
  const unsigned long long lines = std::strtoull(argv[2], nullptr, 10);
  SplitMix64 random{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1};
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::printf("%llu%s\n", lines, kind == "crlf" ? "\r" : "");
  std::string line;
  const char separators[] = " -/.";
  for (unsigned long long i = 0; i < lines; ++i) {
    line.clear();
    // For a random line: its shape out of 100, and its separator.
    const unsigned randomShape = shuffled ? random.below(100) : 0;
    const char separator = shuffled && random.below(2) == 0 ? '-' : ' ';
    for (int offset = 0; offset < 19; ++offset) {
      if (offset % 5 == 4) {
        line += mixed ? separators[random.below(4)] : separator;
      } else {
        line += static_cast<char>('0' + random.below(10));
      }
    }
    if (mixed) {
      const unsigned shape = random.below(16);
      if (shape == 0) line.resize(random.below(19));
      if (shape == 1) line[random.below(19)] = "aZ#\t\x80"[random.below(5)];
      for (unsigned extra = random.below(41); extra != 0; --extra) {
        line += static_cast<char>('a' + random.below(26));
      }
    }
    if (shuffled && randomShape >= 65) {
      if (randomShape < 75) {
        line += '\r';
      } else if (randomShape < 90) {
        for (unsigned extra = 1 + random.below(40); extra != 0; --extra) {
          line += static_cast<char>('a' + random.below(26));
        }
      } else if (randomShape < 95) {
        line.resize(random.below(19));
      } else {
        unsigned offset = random.below(19);
        if (offset % 5 == 4) --offset;  // a digit's place
        line[offset] = "aZ#\t\x80"[random.below(5)];
      }
    }
    if (kind == "nondigit" && random.below(10) == 0) {
      unsigned offset = random.below(19);
      if (offset % 5 == 4) --offset;  // a digit's place
      line[offset] = "aZ#\t\x80"[random.below(5)];
    }
    if (kind == "fields") {
      static const char* const names[] = {"J SMITH", "MARIA GARCIA", "LI WEI", "A N OTHER"};
      char date[16];
      std::snprintf(date, sizeof date, ",20%02u-%02u,", 26 + random.below(8), 1 + random.below(12));
      line += date;
      line += names[random.below(4)];
    }
    if (kind == "crlf") line += '\r';
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
