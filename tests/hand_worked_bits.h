#ifndef QUORVEND_HAND_WORKED_BITS_H
#define QUORVEND_HAND_WORKED_BITS_H

#include <vector>

// The hand-worked example of the tests of the bit statistics and of the
// tuple estimates: 20 bits, 8 zeros and 12 ones.
//   position  1234567890 1234567890
//   bit       0001101111 0010111011
// Of the 19 neighbouring pairs, 00 occurs 3 times, 01 5, 10 4, 11 7.
inline const std::vector<unsigned char> kExample = {0, 0, 0, 1, 1, 0, 1, 1, 1, 1,
                                                    0, 0, 1, 0, 1, 1, 1, 0, 1, 1};

#endif
