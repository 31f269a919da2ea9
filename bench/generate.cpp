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
// random:   every line's shape drawn at random (randomShapeLine): 65% plain
//           with space or dash separators, 10% CR LF, 15% trailing text of 1
//           to 40 characters, 5% shorter than a card, 5% with a non-digit.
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

// One line of the random batch, its LF left out: no run of lines shares a
// shape for long, so that a branch on the shape cannot be learnt.
void randomShapeLine(SplitMix64& random, std::string& line) {
  const unsigned shape = random.below(100);
  const char separator = random.below(2) == 0 ? ' ' : '-';
  for (int offset = 0; offset < 19; ++offset) {
    line += offset % 5 == 4 ? separator : static_cast<char>('0' + random.below(10));
  }
  if (shape < 65) return;
  if (shape < 75) {
    line += '\r';
  } else if (shape < 90) {
    for (unsigned extra = 1 + random.below(40); extra != 0; --extra) {
      line += static_cast<char>('a' + random.below(26));
    }
  } else if (shape < 95) {
    line.resize(random.below(19));
  } else {
    unsigned offset = random.below(19);
    if (offset % 5 == 4) --offset;  // a digit's place
    line[offset] = "aZ#\t\x80"[random.below(5)];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s uniform|crlf|fields|nondigit|mixed|random LINES [SEED]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bool mixed = kind == "mixed";
  if (!mixed && kind != "uniform" && kind != "crlf" && kind != "fields" && kind != "nondigit" &&
      kind != "random") {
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
    if (kind == "random") {
      randomShapeLine(random, line);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      continue;
    }
    for (int offset = 0; offset < 19; ++offset) {
      if (offset % 5 == 4) {
        line += mixed ? separators[random.below(4)] : ' ';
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
