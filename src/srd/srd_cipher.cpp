#include "srd/srd_cipher.h"

#include "rtc/bignum.h"
#include "rtc/crypto.h"
#include "utils/memory.h"

#include <mbedtls/platform_util.h>
#include <sodium.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The groups of RFC 5054, appendix A (the 4096-bit and 8192-bit primes are also RFC 3526 groups 16 and 18).
const uint8_t kPrime2048[256] = {
    0xAC, 0x6B, 0xDB, 0x41, 0x32, 0x4A, 0x9A, 0x9B, 0xF1, 0x66, 0xDE, 0x5E, 0x13, 0x89, 0x58, 0x2F, 0xAF, 0x72, 0xB6,
    0x65, 0x19, 0x87, 0xEE, 0x07, 0xFC, 0x31, 0x92, 0x94, 0x3D, 0xB5, 0x60, 0x50, 0xA3, 0x73, 0x29, 0xCB, 0xB4, 0xA0,
    0x99, 0xED, 0x81, 0x93, 0xE0, 0x75, 0x77, 0x67, 0xA1, 0x3D, 0xD5, 0x23, 0x12, 0xAB, 0x4B, 0x03, 0x31, 0x0D, 0xCD,
    0x7F, 0x48, 0xA9, 0xDA, 0x04, 0xFD, 0x50, 0xE8, 0x08, 0x39, 0x69, 0xED, 0xB7, 0x67, 0xB0, 0xCF, 0x60, 0x95, 0x17,
    0x9A, 0x16, 0x3A, 0xB3, 0x66, 0x1A, 0x05, 0xFB, 0xD5, 0xFA, 0xAA, 0xE8, 0x29, 0x18, 0xA9, 0x96, 0x2F, 0x0B, 0x93,
    0xB8, 0x55, 0xF9, 0x79, 0x93, 0xEC, 0x97, 0x5E, 0xEA, 0xA8, 0x0D, 0x74, 0x0A, 0xDB, 0xF4, 0xFF, 0x74, 0x73, 0x59,
    0xD0, 0x41, 0xD5, 0xC3, 0x3E, 0xA7, 0x1D, 0x28, 0x1E, 0x44, 0x6B, 0x14, 0x77, 0x3B, 0xCA, 0x97, 0xB4, 0x3A, 0x23,
    0xFB, 0x80, 0x16, 0x76, 0xBD, 0x20, 0x7A, 0x43, 0x6C, 0x64, 0x81, 0xF1, 0xD2, 0xB9, 0x07, 0x87, 0x17, 0x46, 0x1A,
    0x5B, 0x9D, 0x32, 0xE6, 0x88, 0xF8, 0x77, 0x48, 0x54, 0x45, 0x23, 0xB5, 0x24, 0xB0, 0xD5, 0x7D, 0x5E, 0xA7, 0x7A,
    0x27, 0x75, 0xD2, 0xEC, 0xFA, 0x03, 0x2C, 0xFB, 0xDB, 0xF5, 0x2F, 0xB3, 0x78, 0x61, 0x60, 0x27, 0x90, 0x04, 0xE5,
    0x7A, 0xE6, 0xAF, 0x87, 0x4E, 0x73, 0x03, 0xCE, 0x53, 0x29, 0x9C, 0xCC, 0x04, 0x1C, 0x7B, 0xC3, 0x08, 0xD8, 0x2A,
    0x56, 0x98, 0xF3, 0xA8, 0xD0, 0xC3, 0x82, 0x71, 0xAE, 0x35, 0xF8, 0xE9, 0xDB, 0xFB, 0xB6, 0x94, 0xB5, 0xC8, 0x03,
    0xD8, 0x9F, 0x7A, 0xE4, 0x35, 0xDE, 0x23, 0x6D, 0x52, 0x5F, 0x54, 0x75, 0x9B, 0x65, 0xE3, 0x72, 0xFC, 0xD6, 0x8E,
    0xF2, 0x0F, 0xA7, 0x11, 0x1F, 0x9E, 0x4A, 0xFF, 0x73,
};

const uint8_t kPrime4096[512] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62,
    0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13,
    0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30,
    0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76,
    0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7,
    0xED, 0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28,
    0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05, 0x98, 0xDA, 0x48, 0x36, 0x1C,
    0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F, 0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96,
    0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB, 0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35,
    0x4E, 0x4A, 0xBC, 0x98, 0x04, 0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36,
    0xCE, 0x3B, 0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F, 0xB5,
    0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7C,
    0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10, 0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAA, 0xC4,
    0x2D, 0xAD, 0x33, 0x17, 0x0D, 0x04, 0x50, 0x7A, 0x33, 0xA8, 0x55, 0x21, 0xAB, 0xDF, 0x1C, 0xBA, 0x64, 0xEC, 0xFB,
    0x85, 0x04, 0x58, 0xDB, 0xEF, 0x0A, 0x8A, 0xEA, 0x71, 0x57, 0x5D, 0x06, 0x0C, 0x7D, 0xB3, 0x97, 0x0F, 0x85, 0xA6,
    0xE1, 0xE4, 0xC7, 0xAB, 0xF5, 0xAE, 0x8C, 0xDB, 0x09, 0x33, 0xD7, 0x1E, 0x8C, 0x94, 0xE0, 0x4A, 0x25, 0x61, 0x9D,
    0xCE, 0xE3, 0xD2, 0x26, 0x1A, 0xD2, 0xEE, 0x6B, 0xF1, 0x2F, 0xFA, 0x06, 0xD9, 0x8A, 0x08, 0x64, 0xD8, 0x76, 0x02,
    0x73, 0x3E, 0xC8, 0x6A, 0x64, 0x52, 0x1F, 0x2B, 0x18, 0x17, 0x7B, 0x20, 0x0C, 0xBB, 0xE1, 0x17, 0x57, 0x7A, 0x61,
    0x5D, 0x6C, 0x77, 0x09, 0x88, 0xC0, 0xBA, 0xD9, 0x46, 0xE2, 0x08, 0xE2, 0x4F, 0xA0, 0x74, 0xE5, 0xAB, 0x31, 0x43,
    0xDB, 0x5B, 0xFC, 0xE0, 0xFD, 0x10, 0x8E, 0x4B, 0x82, 0xD1, 0x20, 0xA9, 0x21, 0x08, 0x01, 0x1A, 0x72, 0x3C, 0x12,
    0xA7, 0x87, 0xE6, 0xD7, 0x88, 0x71, 0x9A, 0x10, 0xBD, 0xBA, 0x5B, 0x26, 0x99, 0xC3, 0x27, 0x18, 0x6A, 0xF4, 0xE2,
    0x3C, 0x1A, 0x94, 0x68, 0x34, 0xB6, 0x15, 0x0B, 0xDA, 0x25, 0x83, 0xE9, 0xCA, 0x2A, 0xD4, 0x4C, 0xE8, 0xDB, 0xBB,
    0xC2, 0xDB, 0x04, 0xDE, 0x8E, 0xF9, 0x2E, 0x8E, 0xFC, 0x14, 0x1F, 0xBE, 0xCA, 0xA6, 0x28, 0x7C, 0x59, 0x47, 0x4E,
    0x6B, 0xC0, 0x5D, 0x99, 0xB2, 0x96, 0x4F, 0xA0, 0x90, 0xC3, 0xA2, 0x23, 0x3B, 0xA1, 0x86, 0x51, 0x5B, 0xE7, 0xED,
    0x1F, 0x61, 0x29, 0x70, 0xCE, 0xE2, 0xD7, 0xAF, 0xB8, 0x1B, 0xDD, 0x76, 0x21, 0x70, 0x48, 0x1C, 0xD0, 0x06, 0x91,
    0x27, 0xD5, 0xB0, 0x5A, 0xA9, 0x93, 0xB4, 0xEA, 0x98, 0x8D, 0x8F, 0xDD, 0xC1, 0x86, 0xFF, 0xB7, 0xDC, 0x90, 0xA6,
    0xC0, 0x8F, 0x4D, 0xF4, 0x35, 0xC9, 0x34, 0x06, 0x31, 0x99, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

const uint8_t kPrime8192[1024] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62,
    0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13,
    0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30,
    0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76,
    0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7,
    0xED, 0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28,
    0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05, 0x98, 0xDA, 0x48, 0x36, 0x1C,
    0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F, 0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96,
    0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB, 0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35,
    0x4E, 0x4A, 0xBC, 0x98, 0x04, 0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36,
    0xCE, 0x3B, 0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F, 0xB5,
    0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7C,
    0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10, 0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAA, 0xC4,
    0x2D, 0xAD, 0x33, 0x17, 0x0D, 0x04, 0x50, 0x7A, 0x33, 0xA8, 0x55, 0x21, 0xAB, 0xDF, 0x1C, 0xBA, 0x64, 0xEC, 0xFB,
    0x85, 0x04, 0x58, 0xDB, 0xEF, 0x0A, 0x8A, 0xEA, 0x71, 0x57, 0x5D, 0x06, 0x0C, 0x7D, 0xB3, 0x97, 0x0F, 0x85, 0xA6,
    0xE1, 0xE4, 0xC7, 0xAB, 0xF5, 0xAE, 0x8C, 0xDB, 0x09, 0x33, 0xD7, 0x1E, 0x8C, 0x94, 0xE0, 0x4A, 0x25, 0x61, 0x9D,
    0xCE, 0xE3, 0xD2, 0x26, 0x1A, 0xD2, 0xEE, 0x6B, 0xF1, 0x2F, 0xFA, 0x06, 0xD9, 0x8A, 0x08, 0x64, 0xD8, 0x76, 0x02,
    0x73, 0x3E, 0xC8, 0x6A, 0x64, 0x52, 0x1F, 0x2B, 0x18, 0x17, 0x7B, 0x20, 0x0C, 0xBB, 0xE1, 0x17, 0x57, 0x7A, 0x61,
    0x5D, 0x6C, 0x77, 0x09, 0x88, 0xC0, 0xBA, 0xD9, 0x46, 0xE2, 0x08, 0xE2, 0x4F, 0xA0, 0x74, 0xE5, 0xAB, 0x31, 0x43,
    0xDB, 0x5B, 0xFC, 0xE0, 0xFD, 0x10, 0x8E, 0x4B, 0x82, 0xD1, 0x20, 0xA9, 0x21, 0x08, 0x01, 0x1A, 0x72, 0x3C, 0x12,
    0xA7, 0x87, 0xE6, 0xD7, 0x88, 0x71, 0x9A, 0x10, 0xBD, 0xBA, 0x5B, 0x26, 0x99, 0xC3, 0x27, 0x18, 0x6A, 0xF4, 0xE2,
    0x3C, 0x1A, 0x94, 0x68, 0x34, 0xB6, 0x15, 0x0B, 0xDA, 0x25, 0x83, 0xE9, 0xCA, 0x2A, 0xD4, 0x4C, 0xE8, 0xDB, 0xBB,
    0xC2, 0xDB, 0x04, 0xDE, 0x8E, 0xF9, 0x2E, 0x8E, 0xFC, 0x14, 0x1F, 0xBE, 0xCA, 0xA6, 0x28, 0x7C, 0x59, 0x47, 0x4E,
    0x6B, 0xC0, 0x5D, 0x99, 0xB2, 0x96, 0x4F, 0xA0, 0x90, 0xC3, 0xA2, 0x23, 0x3B, 0xA1, 0x86, 0x51, 0x5B, 0xE7, 0xED,
    0x1F, 0x61, 0x29, 0x70, 0xCE, 0xE2, 0xD7, 0xAF, 0xB8, 0x1B, 0xDD, 0x76, 0x21, 0x70, 0x48, 0x1C, 0xD0, 0x06, 0x91,
    0x27, 0xD5, 0xB0, 0x5A, 0xA9, 0x93, 0xB4, 0xEA, 0x98, 0x8D, 0x8F, 0xDD, 0xC1, 0x86, 0xFF, 0xB7, 0xDC, 0x90, 0xA6,
    0xC0, 0x8F, 0x4D, 0xF4, 0x35, 0xC9, 0x34, 0x02, 0x84, 0x92, 0x36, 0xC3, 0xFA, 0xB4, 0xD2, 0x7C, 0x70, 0x26, 0xC1,
    0xD4, 0xDC, 0xB2, 0x60, 0x26, 0x46, 0xDE, 0xC9, 0x75, 0x1E, 0x76, 0x3D, 0xBA, 0x37, 0xBD, 0xF8, 0xFF, 0x94, 0x06,
    0xAD, 0x9E, 0x53, 0x0E, 0xE5, 0xDB, 0x38, 0x2F, 0x41, 0x30, 0x01, 0xAE, 0xB0, 0x6A, 0x53, 0xED, 0x90, 0x27, 0xD8,
    0x31, 0x17, 0x97, 0x27, 0xB0, 0x86, 0x5A, 0x89, 0x18, 0xDA, 0x3E, 0xDB, 0xEB, 0xCF, 0x9B, 0x14, 0xED, 0x44, 0xCE,
    0x6C, 0xBA, 0xCE, 0xD4, 0xBB, 0x1B, 0xDB, 0x7F, 0x14, 0x47, 0xE6, 0xCC, 0x25, 0x4B, 0x33, 0x20, 0x51, 0x51, 0x2B,
    0xD7, 0xAF, 0x42, 0x6F, 0xB8, 0xF4, 0x01, 0x37, 0x8C, 0xD2, 0xBF, 0x59, 0x83, 0xCA, 0x01, 0xC6, 0x4B, 0x92, 0xEC,
    0xF0, 0x32, 0xEA, 0x15, 0xD1, 0x72, 0x1D, 0x03, 0xF4, 0x82, 0xD7, 0xCE, 0x6E, 0x74, 0xFE, 0xF6, 0xD5, 0x5E, 0x70,
    0x2F, 0x46, 0x98, 0x0C, 0x82, 0xB5, 0xA8, 0x40, 0x31, 0x90, 0x0B, 0x1C, 0x9E, 0x59, 0xE7, 0xC9, 0x7F, 0xBE, 0xC7,
    0xE8, 0xF3, 0x23, 0xA9, 0x7A, 0x7E, 0x36, 0xCC, 0x88, 0xBE, 0x0F, 0x1D, 0x45, 0xB7, 0xFF, 0x58, 0x5A, 0xC5, 0x4B,
    0xD4, 0x07, 0xB2, 0x2B, 0x41, 0x54, 0xAA, 0xCC, 0x8F, 0x6D, 0x7E, 0xBF, 0x48, 0xE1, 0xD8, 0x14, 0xCC, 0x5E, 0xD2,
    0x0F, 0x80, 0x37, 0xE0, 0xA7, 0x97, 0x15, 0xEE, 0xF2, 0x9B, 0xE3, 0x28, 0x06, 0xA1, 0xD5, 0x8B, 0xB7, 0xC5, 0xDA,
    0x76, 0xF5, 0x50, 0xAA, 0x3D, 0x8A, 0x1F, 0xBF, 0xF0, 0xEB, 0x19, 0xCC, 0xB1, 0xA3, 0x13, 0xD5, 0x5C, 0xDA, 0x56,
    0xC9, 0xEC, 0x2E, 0xF2, 0x96, 0x32, 0x38, 0x7F, 0xE8, 0xD7, 0x6E, 0x3C, 0x04, 0x68, 0x04, 0x3E, 0x8F, 0x66, 0x3F,
    0x48, 0x60, 0xEE, 0x12, 0xBF, 0x2D, 0x5B, 0x0B, 0x74, 0x74, 0xD6, 0xE6, 0x94, 0xF9, 0x1E, 0x6D, 0xBE, 0x11, 0x59,
    0x74, 0xA3, 0x92, 0x6F, 0x12, 0xFE, 0xE5, 0xE4, 0x38, 0x77, 0x7C, 0xB6, 0xA9, 0x32, 0xDF, 0x8C, 0xD8, 0xBE, 0xC4,
    0xD0, 0x73, 0xB9, 0x31, 0xBA, 0x3B, 0xC8, 0x32, 0xB6, 0x8D, 0x9D, 0xD3, 0x00, 0x74, 0x1F, 0xA7, 0xBF, 0x8A, 0xFC,
    0x47, 0xED, 0x25, 0x76, 0xF6, 0x93, 0x6B, 0xA4, 0x24, 0x66, 0x3A, 0xAB, 0x63, 0x9C, 0x5A, 0xE4, 0xF5, 0x68, 0x34,
    0x23, 0xB4, 0x74, 0x2B, 0xF1, 0xC9, 0x78, 0x23, 0x8F, 0x16, 0xCB, 0xE3, 0x9D, 0x65, 0x2D, 0xE3, 0xFD, 0xB8, 0xBE,
    0xFC, 0x84, 0x8A, 0xD9, 0x22, 0x22, 0x2E, 0x04, 0xA4, 0x03, 0x7C, 0x07, 0x13, 0xEB, 0x57, 0xA8, 0x1A, 0x23, 0xF0,
    0xC7, 0x34, 0x73, 0xFC, 0x64, 0x6C, 0xEA, 0x30, 0x6B, 0x4B, 0xCB, 0xC8, 0x86, 0x2F, 0x83, 0x85, 0xDD, 0xFA, 0x9D,
    0x4B, 0x7F, 0xA2, 0xC0, 0x87, 0xE8, 0x79, 0x68, 0x33, 0x03, 0xED, 0x5B, 0xDD, 0x3A, 0x06, 0x2B, 0x3C, 0xF5, 0xB3,
    0xA2, 0x78, 0xA6, 0x6D, 0x2A, 0x13, 0xF8, 0x3F, 0x44, 0xF8, 0x2D, 0xDF, 0x31, 0x0E, 0xE0, 0x74, 0xAB, 0x6A, 0x36,
    0x45, 0x97, 0xE8, 0x99, 0xA0, 0x25, 0x5D, 0xC1, 0x64, 0xF3, 0x1C, 0xC5, 0x08, 0x46, 0x85, 0x1D, 0xF9, 0xAB, 0x48,
    0x19, 0x5D, 0xED, 0x7E, 0xA1, 0xB1, 0xD5, 0x10, 0xBD, 0x7E, 0xE7, 0x4D, 0x73, 0xFA, 0xF3, 0x6B, 0xC3, 0x1E, 0xCF,
    0xA2, 0x68, 0x35, 0x90, 0x46, 0xF4, 0xEB, 0x87, 0x9F, 0x92, 0x40, 0x09, 0x43, 0x8B, 0x48, 0x1C, 0x6C, 0xD7, 0x88,
    0x9A, 0x00, 0x2E, 0xD5, 0xEE, 0x38, 0x2B, 0xC9, 0x19, 0x0D, 0xA6, 0xFC, 0x02, 0x6E, 0x47, 0x95, 0x58, 0xE4, 0x47,
    0x56, 0x77, 0xE9, 0xAA, 0x9E, 0x30, 0x50, 0xE2, 0x76, 0x56, 0x94, 0xDF, 0xC8, 0x1F, 0x56, 0xE8, 0x80, 0xB9, 0x6E,
    0x71, 0x60, 0xC9, 0x80, 0xDD, 0x98, 0xED, 0xD3, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
const KytSrdGroup kGroups[] = {
    {256, 2, kPrime2048},
    {512, 5, kPrime4096},
    {1024, 19, kPrime8192},
};

const char* const kSkipNotExpected = "SRD_FLAG_SKIP not expected";
const char* const kSkipExpected = "SRD_FLAG_SKIP expected";
const char* const kOfferKeySize = "Key size received in offer message is not equal to key size sent to server";
const char* const kAcceptKeySize = "Key size received in accept message is not equal to key size sent to client";
const char* const kOfferGroup = "Generator or prime received in offer message is not the group of its key size";
const char* const kPublicValueRange = "Public value received is outside [2, p-2]";
const char* const kMacCannotBeCalculated = "MAC can't be calculated";

constexpr uint8_t kFinalStep = 3;
constexpr uint64_t kServerPayloadBit = 1ULL << 63;

struct BigNumFree {
    void operator()(KytCCBigNum* number) const { KytCCBigNumFree(number); }
};
using BigNum = std::unique_ptr<KytCCBigNum, BigNumFree>;

BigNum FromBytes(const uint8_t* bytes, size_t length)
{
    int32_t status = 0;
    BigNum number(KytCCBigNumFromData(&status, bytes, length));
    return status == KYT_CC_SUCCESS ? std::move(number) : BigNum();
}

BigNum FromValue(uint64_t value)
{
    int32_t status = 0;
    BigNum number(KytCCCreateBigNum(&status));
    if (number && KytCCBigNumSetI(number.get(), value) != KYT_CC_SUCCESS)
        number.reset();
    return number;
}

// r = base ^ exponent mod prime, or null.
BigNum ModExp(const KytCCBigNum* base, const KytCCBigNum* exponent, const KytCCBigNum* prime)
{
    BigNum result = FromValue(0);
    if (result && KytCCBigNumModExp(result.get(), base, exponent, prime) != KYT_CC_SUCCESS)
        result.reset();
    return result;
}

// The number as big-endian bytes left-padded with zeros to width.
bool ToPadded(const KytCCBigNum* number, uint8_t* out, size_t width)
{
    const uint32_t count = KytCCBigNumByteCount(number);
    if (count > width)
        return false;
    std::memset(out, 0, width);
    int32_t status = 0;
    KytCCBigNumToData(&status, number, out + (width - count));
    return status == KYT_CC_SUCCESS;
}

// The number as its minimal big-endian form, one zero byte for 0.
bool ToMinimal(const KytCCBigNum* number, KytSrdSecretBytes* out)
{
    const uint32_t count = KytCCBigNumByteCount(number);
    out->assign(count ? count : 1, 0);
    int32_t status = 0;
    if (count)
        KytCCBigNumToData(&status, number, out->data());
    return status == KYT_CC_SUCCESS;
}

struct Part {
    const uint8_t* data;
    size_t length;
};

// SHA-256 of the parts in order, or HMAC-SHA256 keyed with key when one is given.
bool Digest(const uint8_t* key, std::initializer_list<Part> parts, uint8_t out[32])
{
    mbedtls_md_context_t context;
    const bool started = key ? kyt_HMAC_Init(&context, KYT_DIGEST_SHA256, key, KYT_SRD_KEY_SIZE)
                             : kyt_Digest_Init(&context, KYT_DIGEST_SHA256);
    if (!started)
        return false;
    bool ok = true;
    for (const Part& part : parts)
        ok = ok && (key ? kyt_HMAC_Update(&context, part.data, part.length)
                        : kyt_Digest_Update(&context, part.data, part.length));
    const bool finished = key ? kyt_HMAC_Final(&context, out) : kyt_Digest_Final(&context, out, 32);
    return ok && finished;
}

bool Random(uint8_t* out, size_t length, KytSrdError* error)
{
    if (mbedtls_f_rng(nullptr, out, length) == 0)
        return true;
    KytSrdError_Set(error, KYT_SRD_ERR_RNG, nullptr);
    return false;
}

bool Fail(KytSrdError* error, KytSrdErrorKind kind, const char* text = nullptr)
{
    KytSrdError_Set(error, kind, text);
    return false;
}

bool OutOfMemory(KytSrdError* error)
{
    return Fail(error, KYT_SRD_ERR_INTERNAL, KYT_SRD_OUT_OF_MEMORY);
}

// A public value of the group's width must lie in [2, p - 2]: 0, 1 and p - 1 would fix the shared secret, and values
// from p on are not reduced numbers.
bool PublicValueInRange(const uint8_t* value, const KytSrdGroup* group)
{
    const size_t width = group->keySize;
    bool belowTwo = value[width - 1] < 2;
    for (size_t i = 0; i + 1 < width && belowTwo; ++i)
        belowTwo = value[i] == 0;
    if (belowTwo)
        return false;
    uint8_t primeMinusOne[1024];
    std::memcpy(primeMinusOne, group->prime, width);
    primeMinusOne[width - 1] -= 1; // the prime is odd: no borrow
    return std::memcmp(value, primeMinusOne, width) < 0;
}

} // namespace

struct KytSrdState {
    bool server = false;
    bool keyOnly = false;
    uint8_t step = 0;
    uint8_t sequence = 0; // next message sent or received; both directions share it
    uint16_t keySize = KYT_SRD_DEFAULT_KEY_SIZE;
    KytSrdCipherList ownCiphers{2, {KYT_SRD_CIPHER_XCHACHA20, KYT_SRD_CIPHER_CHACHA20, 0}};
    uint8_t chosenCipher = KYT_SRD_CIPHER_XCHACHA20;
    bool binding = false;
    bool hasCertData = false;
    std::vector<uint8_t> certData;
    const KytSrdGroup* group = nullptr;
    BigNum exponent; // this side's secret, kept from the server's step 0 to its step 1
    uint8_t clientNonce[KYT_SRD_NONCE_SIZE] = {};
    uint8_t serverNonce[KYT_SRD_NONCE_SIZE] = {};
    KytSrdKeys keys = {};
    std::vector<std::vector<uint8_t>> transcript;
    bool hasBlob = false;
    KytSrdBlob blob;
    bool hasOutput = false;
    std::vector<uint8_t> output;
    bool failed = false;
    uint64_t payloadCounter = 0; // payloads encrypted by this side

    KytSrdState(bool isServer, bool isKeyOnly) : server(isServer), keyOnly(isKeyOnly) {}
    ~KytSrdState()
    {
        mbedtls_platform_zeroize(clientNonce, sizeof(clientNonce));
        mbedtls_platform_zeroize(serverNonce, sizeof(serverNonce));
        mbedtls_platform_zeroize(&keys, sizeof(keys));
    }
    KytSrdState(const KytSrdState&) = delete;
    KytSrdState& operator=(const KytSrdState&) = delete;
};

namespace {

// HMAC-SHA256 under the integrity key over every transcript entry, each entry that carries SRD_FLAG_MAC without its
// last 32 bytes.
bool ComputeMac(const KytSrdState* s, uint8_t out[KYT_SRD_MAC_SIZE], KytSrdError* error)
{
    for (const auto& entry : s->transcript) {
        KytSrdHeader header{};
        if (!KytSrdMessage_ReadHeader(entry.data(), entry.size(), &header, nullptr) ||
            ((header.flags & SRD_FLAG_MAC) && entry.size() < KYT_SRD_HEADER_SIZE + KYT_SRD_MAC_SIZE))
            return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    }
    mbedtls_md_context_t context;
    if (!kyt_HMAC_Init(&context, KYT_DIGEST_SHA256, s->keys.integrityKey, KYT_SRD_KEY_SIZE))
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    bool ok = true;
    for (const auto& entry : s->transcript) {
        const bool macFlag = (entry[6] | (entry[7] << 8)) & SRD_FLAG_MAC;
        ok = ok && kyt_HMAC_Update(&context, entry.data(), entry.size() - (macFlag ? KYT_SRD_MAC_SIZE : 0));
    }
    if (!kyt_HMAC_Final(&context, out) || !ok)
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    return true;
}

// The transcript's last entry is the received message whose MAC is checked, in constant time.
bool VerifyMac(const KytSrdState* s, const uint8_t mac[KYT_SRD_MAC_SIZE], KytSrdError* error)
{
    uint8_t computed[KYT_SRD_MAC_SIZE];
    if (!ComputeMac(s, computed, error))
        return false;
    const bool equal = sodium_memcmp(computed, mac, KYT_SRD_MAC_SIZE) == 0;
    mbedtls_platform_zeroize(computed, sizeof(computed));
    return equal || Fail(error, KYT_SRD_ERR_INVALID_MAC);
}

// Zeros when binding is off, else HMAC-SHA256 under the integrity key over the nonce and the certificate data.
bool BindingToken(const KytSrdState* s, const uint8_t nonce[KYT_SRD_NONCE_SIZE], uint8_t out[KYT_SRD_CBT_SIZE],
                  KytSrdError* error)
{
    if (!s->binding) {
        std::memset(out, 0, KYT_SRD_CBT_SIZE);
        return true;
    }
    if (!s->hasCertData)
        return Fail(error, KYT_SRD_ERR_INVALID_CERT);
    if (!Digest(s->keys.integrityKey, {{nonce, KYT_SRD_NONCE_SIZE}, {s->certData.data(), s->certData.size()}}, out))
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    return true;
}

bool CheckBindingToken(const KytSrdState* s, const uint8_t nonce[KYT_SRD_NONCE_SIZE],
                       const uint8_t received[KYT_SRD_CBT_SIZE], KytSrdError* error)
{
    uint8_t token[KYT_SRD_CBT_SIZE];
    if (!BindingToken(s, nonce, token, error))
        return false;
    const bool equal = sodium_memcmp(token, received, KYT_SRD_CBT_SIZE) == 0;
    mbedtls_platform_zeroize(token, sizeof(token));
    return equal || Fail(error, KYT_SRD_ERR_INVALID_CBT);
}

// Decodes a received message and applies the rules every received message passes, then requires the step's type.
bool Receive(KytSrdState* s, const uint8_t* input, size_t length, uint8_t expectedType, KytSrdMessage* m,
             KytSrdError* error)
{
    if (!KytSrdMessage_Decode(input, length, m, error))
        return false;
    if (m->header.sequence != s->sequence)
        return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    ++s->sequence;
    const bool skip = (m->header.flags & SRD_FLAG_SKIP) != 0;
    if (skip && !s->keyOnly)
        return Fail(error, KYT_SRD_ERR_PROTO, kSkipNotExpected);
    if (!skip && s->keyOnly)
        return Fail(error, KYT_SRD_ERR_PROTO, kSkipExpected);
    s->transcript.emplace_back(input, input + length);
    if ((m->header.flags & SRD_FLAG_MAC) && m->header.type != KYT_SRD_MSG_ACCEPT && !VerifyMac(s, m->mac, error))
        return false;
    if ((m->header.flags & SRD_FLAG_CBT) && !s->binding)
        return Fail(error, KYT_SRD_ERR_INVALID_CERT);
    if (m->header.type != expectedType)
        return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    return true;
}

// Numbers the message, encodes it into the transcript, sets its MAC and makes it the step's output.
bool Send(KytSrdState* s, KytSrdMessage* m, KytSrdError* error)
{
    m->header.signature = KYT_SRD_SIGNATURE;
    m->header.sequence = s->sequence;
    if (s->keyOnly && m->header.type <= KYT_SRD_MSG_CONFIRM)
        m->header.flags |= SRD_FLAG_SKIP;
    std::memset(m->mac, 0, sizeof(m->mac));
    std::vector<uint8_t> bytes;
    if (!KytSrdMessage_Encode(m, &bytes))
        return OutOfMemory(error);
    s->transcript.push_back(std::move(bytes));
    if (m->header.flags & SRD_FLAG_MAC) {
        uint8_t mac[KYT_SRD_MAC_SIZE];
        if (!ComputeMac(s, mac, error)) {
            s->transcript.pop_back();
            return false;
        }
        auto& entry = s->transcript.back();
        std::memcpy(entry.data() + entry.size() - KYT_SRD_MAC_SIZE, mac, KYT_SRD_MAC_SIZE);
    }
    s->output = s->transcript.back();
    s->hasOutput = true;
    ++s->sequence;
    return true;
}

uint16_t BaseFlags(const KytSrdState* s, bool mac)
{
    return static_cast<uint16_t>((mac ? SRD_FLAG_MAC : 0) | (s->binding ? SRD_FLAG_CBT : 0));
}

// Draws a private exponent of key-size bytes and computes the public value into out (key-size bytes, padded).
bool MakeKeyPair(KytSrdState* s, const KytCCBigNum* generator, const KytCCBigNum* prime, uint8_t* publicValue,
                 KytSrdError* error)
{
    KytSrdSecretBytes random(s->keySize);
    if (!Random(random.data(), random.size(), error))
        return false;
    s->exponent = FromBytes(random.data(), random.size());
    if (!s->exponent)
        return OutOfMemory(error);
    BigNum value = ModExp(generator, s->exponent.get(), prime);
    if (!value || !ToPadded(value.get(), publicValue, s->keySize))
        return OutOfMemory(error);
    return true;
}

// Shared secret = peer ^ exponent mod prime, then the keys; the exponent and the secret are dropped (and wiped).
bool Agree(KytSrdState* s, const uint8_t* peerValue, const KytCCBigNum* prime, KytSrdError* error)
{
    BigNum peer = FromBytes(peerValue, s->keySize);
    BigNum shared = peer ? ModExp(peer.get(), s->exponent.get(), prime) : BigNum();
    s->exponent.reset();
    KytSrdSecretBytes secret;
    if (!shared || !ToMinimal(shared.get(), &secret))
        return OutOfMemory(error);
    if (!KytSrdCipher_DeriveKeys(s->clientNonce, secret.data(), secret.size(), s->serverNonce, &s->keys))
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    return true;
}

bool ClientInitiate(KytSrdState* s, KytSrdError* error)
{
    if (s->ownCiphers.count == 0)
        return Fail(error, KYT_SRD_ERR_CIPHER);
    if (!KytSrdCipher_GetGroup(s->keySize))
        return Fail(error, KYT_SRD_ERR_INVALID_KEY_SIZE);
    KytSrdMessage m{};
    m.header.type = KYT_SRD_MSG_INITIATE;
    m.header.flags = BaseFlags(s, false);
    m.cipherFlags = KytSrdCiphers_ToFlags(&s->ownCiphers);
    m.keySize = s->keySize;
    return Send(s, &m, error);
}

bool ClientAccept(KytSrdState* s, const uint8_t* input, size_t length, KytSrdError* error)
{
    KytSrdMessage offer{};
    if (!Receive(s, input, length, KYT_SRD_MSG_OFFER, &offer, error))
        return false;
    if (offer.keySize != s->keySize)
        return Fail(error, KYT_SRD_ERR_PROTO, kOfferKeySize);
    // Only the group of the table is taken: another generator or prime (0, 1, a small or composite number) would let
    // the server choose the shared secret's range.
    s->group = KytSrdCipher_GetGroup(s->keySize);
    const uint8_t generator[2] = {static_cast<uint8_t>(s->group->generator >> 8),
                                  static_cast<uint8_t>(s->group->generator)};
    if (std::memcmp(offer.generator, generator, 2) != 0 || std::memcmp(offer.prime, s->group->prime, s->keySize) != 0)
        return Fail(error, KYT_SRD_ERR_PROTO, kOfferGroup);
    if (!PublicValueInRange(offer.publicValue, s->group))
        return Fail(error, KYT_SRD_ERR_PROTO, kPublicValueRange);

    BigNum g = FromValue(s->group->generator);
    BigNum p = FromBytes(s->group->prime, s->keySize);
    if (!g || !p)
        return OutOfMemory(error);
    std::vector<uint8_t> publicValue(s->keySize);
    if (!MakeKeyPair(s, g.get(), p.get(), publicValue.data(), error) ||
        !Random(s->clientNonce, KYT_SRD_NONCE_SIZE, error))
        return false;
    std::memcpy(s->serverNonce, offer.nonce, KYT_SRD_NONCE_SIZE);
    if (!Agree(s, offer.publicValue, p.get(), error))
        return false;

    KytSrdMessage accept{};
    accept.header.type = KYT_SRD_MSG_ACCEPT;
    accept.header.flags = BaseFlags(s, true);
    if (!BindingToken(s, s->clientNonce, accept.cbt, error))
        return false;

    const KytSrdCipherList offered = KytSrdCiphers_FromFlags(offer.cipherFlags);
    bool kept[3] = {};
    for (uint8_t i = 0; i < offered.count; ++i)
        for (uint8_t j = 0; j < s->ownCiphers.count; ++j)
            kept[offered.ciphers[i]] = kept[offered.ciphers[i]] || offered.ciphers[i] == s->ownCiphers.ciphers[j];
    if (kept[KYT_SRD_CIPHER_XCHACHA20])
        s->chosenCipher = KYT_SRD_CIPHER_XCHACHA20;
    else if (kept[KYT_SRD_CIPHER_CHACHA20])
        s->chosenCipher = KYT_SRD_CIPHER_CHACHA20;
    else if (kept[KYT_SRD_CIPHER_RESERVED])
        s->chosenCipher = KYT_SRD_CIPHER_RESERVED;
    else
        return Fail(error, KYT_SRD_ERR_CIPHER);
    const KytSrdCipherList chosen{1, {s->chosenCipher, 0, 0}};
    accept.cipherFlags = KytSrdCiphers_ToFlags(&chosen);
    accept.keySize = s->keySize;
    accept.publicValue = publicValue.data();
    std::memcpy(accept.nonce, s->clientNonce, KYT_SRD_NONCE_SIZE);
    return Send(s, &accept, error);
}

bool ClientDelegate(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    KytSrdMessage confirm{};
    if (!Receive(s, input, length, KYT_SRD_MSG_CONFIRM, &confirm, error) ||
        !CheckBindingToken(s, s->serverNonce, confirm.cbt, error))
        return false;
    *finished = true;
    if (confirm.header.flags & SRD_FLAG_SKIP)
        return true;
    if (!s->hasBlob)
        return Fail(error, KYT_SRD_ERR_MISSING_BLOB);
    KytSrdSecretBytes plain;
    if (!KytSrdBlob_Encode(&s->blob, &plain, error))
        return false;
    if (plain.size() > KYT_SRD_MAX_DELEGATE_SIZE)
        return Fail(error, KYT_SRD_ERR_INVALID_DATA_LENGTH);
    std::vector<uint8_t> encrypted(plain.size());
    if (!KytSrdCipher_Xor(s->chosenCipher, s->keys.delegationKey, s->keys.delegationIv, plain.data(), encrypted.data(),
                          plain.size()))
        return Fail(error, KYT_SRD_ERR_CRYPTO);
    KytSrdMessage delegate{};
    delegate.header.type = KYT_SRD_MSG_DELEGATE;
    delegate.header.flags = BaseFlags(s, true);
    delegate.blobSize = static_cast<uint32_t>(encrypted.size());
    delegate.blob = encrypted.data();
    return Send(s, &delegate, error);
}

bool ServerOffer(KytSrdState* s, const uint8_t* input, size_t length, KytSrdError* error)
{
    KytSrdMessage initiate{};
    if (!Receive(s, input, length, KYT_SRD_MSG_INITIATE, &initiate, error))
        return false;
    s->binding = (initiate.header.flags & SRD_FLAG_CBT) != 0;
    s->group = KytSrdCipher_GetGroup(initiate.keySize);
    if (!s->group)
        return Fail(error, KYT_SRD_ERR_INVALID_KEY_SIZE);
    s->keySize = initiate.keySize;
    BigNum g = FromValue(s->group->generator);
    BigNum p = FromBytes(s->group->prime, s->keySize);
    if (!g || !p)
        return OutOfMemory(error);
    std::vector<uint8_t> publicValue(s->keySize);
    if (!MakeKeyPair(s, g.get(), p.get(), publicValue.data(), error) ||
        !Random(s->serverNonce, KYT_SRD_NONCE_SIZE, error))
        return false;
    KytSrdMessage offer{};
    offer.header.type = KYT_SRD_MSG_OFFER;
    offer.header.flags = BaseFlags(s, false);
    offer.cipherFlags = KytSrdCiphers_ToFlags(&s->ownCiphers);
    offer.keySize = s->keySize;
    offer.generator[0] = static_cast<uint8_t>(s->group->generator >> 8);
    offer.generator[1] = static_cast<uint8_t>(s->group->generator);
    offer.prime = s->group->prime;
    offer.publicValue = publicValue.data();
    std::memcpy(offer.nonce, s->serverNonce, KYT_SRD_NONCE_SIZE);
    return Send(s, &offer, error);
}

bool ServerConfirm(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    KytSrdMessage accept{};
    if (!Receive(s, input, length, KYT_SRD_MSG_ACCEPT, &accept, error))
        return false;
    const KytSrdCipherList named = KytSrdCiphers_FromFlags(accept.cipherFlags);
    bool supported = false;
    for (uint8_t j = 0; named.count == 1 && j < s->ownCiphers.count; ++j)
        supported = supported || s->ownCiphers.ciphers[j] == named.ciphers[0];
    if (!supported)
        return Fail(error, KYT_SRD_ERR_CIPHER);
    s->chosenCipher = named.ciphers[0];
    if (accept.keySize != s->keySize)
        return Fail(error, KYT_SRD_ERR_PROTO, kAcceptKeySize);
    if (!PublicValueInRange(accept.publicValue, s->group))
        return Fail(error, KYT_SRD_ERR_PROTO, kPublicValueRange);
    std::memcpy(s->clientNonce, accept.nonce, KYT_SRD_NONCE_SIZE);
    BigNum p = FromBytes(s->group->prime, s->keySize);
    if (!p)
        return OutOfMemory(error);
    if (!Agree(s, accept.publicValue, p.get(), error) || !VerifyMac(s, accept.mac, error) ||
        !CheckBindingToken(s, s->clientNonce, accept.cbt, error))
        return false;
    KytSrdMessage confirm{};
    confirm.header.type = KYT_SRD_MSG_CONFIRM;
    confirm.header.flags = BaseFlags(s, true);
    if (!BindingToken(s, s->serverNonce, confirm.cbt, error) || !Send(s, &confirm, error))
        return false;
    *finished = s->keyOnly;
    return true;
}

bool ServerReceiveDelegate(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    KytSrdMessage delegate{};
    if (!Receive(s, input, length, KYT_SRD_MSG_DELEGATE, &delegate, error))
        return false;
    KytSrdSecretBytes plain(delegate.blobSize);
    if (!KytSrdCipher_Xor(s->chosenCipher, s->keys.delegationKey, s->keys.delegationIv, delegate.blob, plain.data(),
                          delegate.blobSize))
        return Fail(error, KYT_SRD_ERR_CRYPTO);
    KytSrdBlob blob;
    if (!KytSrdBlob_Decode(plain.data(), plain.size(), &blob, error))
        return false;
    s->blob = std::move(blob);
    s->hasBlob = true;
    *finished = true;
    return true;
}

bool RunStep(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    if (s->server) {
        switch (s->step) {
        case 0:
            return ServerOffer(s, input, length, error);
        case 1:
            return ServerConfirm(s, input, length, finished, error);
        case 2:
            if (s->keyOnly)
                return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
            return ServerReceiveDelegate(s, input, length, finished, error);
        default:
            return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
        }
    }
    switch (s->step) {
    case 0:
        return ClientInitiate(s, error);
    case 1:
        return ClientAccept(s, input, length, error);
    case 2:
        return ClientDelegate(s, input, length, finished, error);
    default:
        return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    }
}

bool KeysDerived(const KytSrdState* s)
{
    return !KytMemory_IsZero(s->keys.delegationKey, KYT_SRD_KEY_SIZE);
}

} // namespace

const KytSrdGroup* KytSrdCipher_GetGroup(uint16_t keySize)
{
    for (const KytSrdGroup& group : kGroups)
        if (group.keySize == keySize)
            return &group;
    return nullptr;
}

bool KytSrdCipher_DeriveKeys(const uint8_t clientNonce[KYT_SRD_NONCE_SIZE], const uint8_t* secret, size_t secretLength,
                             const uint8_t serverNonce[KYT_SRD_NONCE_SIZE], KytSrdKeys* keys)
{
    if (!clientNonce || !serverNonce || !keys || (!secret && secretLength))
        return false;
    const uint8_t zero = 0;
    if (secretLength == 0) {
        secret = &zero;
        secretLength = 1;
    }
    const Part client{clientNonce, KYT_SRD_NONCE_SIZE}, server{serverNonce, KYT_SRD_NONCE_SIZE};
    const Part shared{secret, secretLength};
    KytSrdKeys derived;
    const bool ok = Digest(nullptr, {client, shared, server}, derived.delegationKey) &&
                    Digest(nullptr, {server, shared, client}, derived.integrityKey) &&
                    Digest(nullptr, {client, server}, derived.delegationIv);
    if (ok)
        *keys = derived;
    mbedtls_platform_zeroize(&derived, sizeof(derived));
    return ok;
}

bool KytSrdCipher_Xor(uint8_t cipher, const uint8_t key[KYT_SRD_KEY_SIZE], const uint8_t iv[KYT_SRD_IV_SIZE],
                      const uint8_t* in, uint8_t* out, size_t length)
{
    if (!key || !iv || ((!in || !out) && length))
        return false;
    if (length == 0)
        return cipher == KYT_SRD_CIPHER_CHACHA20 || cipher == KYT_SRD_CIPHER_XCHACHA20;
    switch (cipher) {
    case KYT_SRD_CIPHER_CHACHA20:
        return crypto_stream_chacha20_xor_ic(out, in, length, iv, 0, key) == 0;
    case KYT_SRD_CIPHER_XCHACHA20:
        return crypto_stream_xchacha20_xor_ic(out, in, length, iv, 0, key) == 0;
    default:
        return false;
    }
}

KytSrdState* KytSrdState_New(bool server, bool keyOnly)
{
    if (sodium_init() < 0)
        return nullptr;
    return new (std::nothrow) KytSrdState(server, keyOnly);
}

void KytSrdState_Free(KytSrdState* state)
{
    delete state;
}

bool KytSrdState_Step(KytSrdState* state, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    if (!state || !finished || (!input && length))
        return Fail(error, KYT_SRD_ERR_INTERNAL);
    *finished = false;
    state->output.clear();
    state->hasOutput = false;
    bool ok = false;
    if (state->failed) {
        ok = Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    } else {
        try {
            ok = RunStep(state, input, length, finished, error);
        } catch (const std::exception&) {
            ok = OutOfMemory(error);
        }
    }
    if (!ok) {
        state->failed = true;
        state->output.clear();
        state->hasOutput = false;
        *finished = false;
        return false;
    }
    ++state->step;
    if (*finished)
        state->step = kFinalStep;
    return true;
}

bool KytSrdState_GetOutput(const KytSrdState* state, const uint8_t** data, size_t* length)
{
    if (!data || !length)
        return false;
    const bool has = state && state->hasOutput;
    *data = has ? state->output.data() : nullptr;
    *length = has ? state->output.size() : 0;
    return has;
}

bool KytSrdState_SetBlob(KytSrdState* state, const char* type, const uint8_t* data, size_t length)
{
    if (!state || !type || (!data && length))
        return false;
    try {
        KytSrdBlob blob;
        blob.type = type;
        blob.data.assign(data, data + length);
        state->blob = std::move(blob);
    } catch (const std::bad_alloc&) {
        return false;
    }
    state->hasBlob = true;
    return true;
}

const KytSrdBlob* KytSrdState_GetBlob(const KytSrdState* state)
{
    return state && state->hasBlob ? &state->blob : nullptr;
}

bool KytSrdState_SetCertData(KytSrdState* state, const uint8_t* data, size_t length)
{
    if (!state || (!data && length))
        return false;
    try {
        state->certData.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    state->hasCertData = true;
    state->binding = true;
    return true;
}

int KytSrdState_EncryptPayload(KytSrdState* state, const uint8_t* input, size_t length, uint8_t* output,
                               size_t capacity, size_t* outLength)
{
    if (!state || !outLength || (!input && length) || !KeysDerived(state) || length % 16 != 0 ||
        length > SIZE_MAX - KYT_SRD_IV_SIZE)
        return -1;
    *outLength = length + KYT_SRD_IV_SIZE;
    if (!output || capacity < *outLength)
        return 0;
    // The IV's first 8 bytes (all of ChaCha20's nonce, the start of XChaCha20's) are this side's payload counter with
    // the side in the top bit, never the Delegate's nonce, so no two messages under this key share a nonce; the rest
    // is random.
    uint8_t iv[KYT_SRD_IV_SIZE];
    if (mbedtls_f_rng(nullptr, iv, sizeof(iv)) != 0)
        return -1;
    uint64_t nonce = 0;
    do {
        if (state->payloadCounter >= kServerPayloadBit - 1)
            return -1;
        nonce = ++state->payloadCounter | (state->server ? kServerPayloadBit : 0);
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<uint8_t>(nonce >> (8 * i));
    } while (std::memcmp(iv, state->keys.delegationIv, 8) == 0);
    std::memcpy(output, iv, KYT_SRD_IV_SIZE);
    return KytSrdCipher_Xor(state->chosenCipher, state->keys.delegationKey, iv, input, output + KYT_SRD_IV_SIZE, length)
               ? 1
               : -1;
}

int KytSrdState_DecryptPayload(const KytSrdState* state, const uint8_t* input, size_t length, uint8_t* output,
                               size_t capacity, size_t* outLength)
{
    if (!state || !outLength || !input || length < KYT_SRD_IV_SIZE || !KeysDerived(state))
        return -1;
    *outLength = length - KYT_SRD_IV_SIZE;
    if (!output || capacity < *outLength)
        return 0;
    return KytSrdCipher_Xor(state->chosenCipher, state->keys.delegationKey, input, input + KYT_SRD_IV_SIZE, output,
                            *outLength)
               ? 1
               : -1;
}
