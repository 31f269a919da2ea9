// Random card lines for tests: a card in the grouped layout, and lines of
// every shape the program must handle the same in every path.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace testing_support {

// A card line with random digits and separators taken from `separators`.
inline std::string randomCard(std::mt19937& random, std::string_view separators = " ") {
  std::string card;
  for (std::size_t offset = 0; offset < 19; ++offset) {
    card += offset % 5 == 4 ? separators[random() % separators.size()]
                            : static_cast<char>('0' + random() % 10);
  }
  return card;
}

// Mostly cards, some shorter than a card, some with up to maxTrailing
// characters after it, some with a stray byte among the digits or a CR as
// the 19th character. No LF.
inline std::string randomLineOfAnyShape(std::mt19937& random, std::size_t maxTrailing = 90) {
  std::string card = randomCard(random);
  switch (random() % 10) {
    case 0:
      card.resize(random() % 19);
      break;
    case 1:
      card += std::string(random() % (maxTrailing + 1), 'z');
      break;
    case 2:
      card[random() % 19] = static_cast<char>(random());
      break;
    case 3:
      card[18] = '\r';
      break;
    default:
      break;
  }
  return card;
}

// Lines of every shape, most of them long enough for several windows to
// hold whole blocks of them.
inline std::string fileBatch(std::mt19937& random, int lines, std::size_t maxTrailing = 300) {
  std::string batch = std::to_string(lines + static_cast<int>(random() % 3) - 1) + "\n";
  for (int line = 0; line < lines; ++line) {
    const std::string card = randomLineOfAnyShape(random, maxTrailing);
    batch += card + (random() % 9 == 0 ? "\r\n" : "\n");
  }
  return batch + "after the batch\n";
}

}  // namespace testing_support
