// G.711 mu-law: expansion to 16-bit linear samples and compression of them (ITU-T G.711 rule).
#pragma once
#include <stdint.h>

// The 14-bit linear value of a code shifted left by 2 (-32124 to 32124; 0xFF and 0x7F give 0).
int16_t G711UlawExpand(uint8_t code);
// The code of a sample from its upper 14 bits; magnitudes of 7903 and more give the largest code.
uint8_t G711UlawCompress(int16_t sample);
