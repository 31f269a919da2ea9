// The plain scalar evaluation of a card line, step by step as the rule is
// stated: `itoa`, and the totals `sumDig` and `sumUd`. The tests hold the
// program's exact tables to it (card_test) and the fuzzers its lines of any
// shape; the program itself takes the tables of card.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "card.hpp"

namespace cardcheck {

inline std::string itoa(std::int32_t value) { return std::string(decimalText(value).view()); }

struct CardTotals {
  std::int32_t sumDig = 0;  // digits of the doubled values' decimal text
  std::int32_t sumUd = 0;   // the plain positions' digit values
  friend constexpr bool operator==(const CardTotals&, const CardTotals&) = default;
};

// The plain scalar evaluation of a card line of at least kReadWidth
// characters, step by step as the rule is stated.
inline CardTotals evaluateCard(std::string_view credN) {
  CardTotals totals;
  // A first-in, first-out queue of the eight doubled values, in position
  // order; drained by the digit-sum pass.
  std::array<std::int32_t, 8> nlist{};
  std::size_t queueBack = 0;
  for (std::size_t position : layout::kDoubled) {
    nlist[queueBack++] = 2 * signedCode(static_cast<unsigned char>(credN[position])) - 96;
  }
  for (std::size_t position : layout::kPlain) {
    totals.sumUd += signedCode(static_cast<unsigned char>(credN[position])) - 48;
  }
  for (std::size_t queueFront = 0; queueFront < queueBack; ++queueFront) {
    const std::string strN = itoa(nlist[queueFront]);
    // A minus sign is code 45, so it counts 45 - 48 = -3.
    for (char character : strN) totals.sumDig += character - 48;
  }
  return totals;
}

// The verdict rule: the card passes when its total is a multiple of ten
// (negative multiples too).
constexpr bool passes(CardTotals totals) { return (totals.sumDig + totals.sumUd) % 10 == 0; }

}  // namespace cardcheck
