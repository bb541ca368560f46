/* MD5 message digest (RFC 1321), its text forms, and HMAC-MD5 (RFC 2104). */
#ifndef ORVANTA_SDK_MD5_H
#define ORVANTA_SDK_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdk_MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];           /* message length in bits, low word first */
  unsigned char buffer[64];
} sdk_MD5_CTX;

void sdk_MD5Init(sdk_MD5_CTX* ctx);
void sdk_MD5Update(sdk_MD5_CTX* ctx, const unsigned char* data, unsigned int len);
/* Raw 16-byte digest; the context is zeroed afterwards. */
void sdk_MD5Final(unsigned char digest[16], sdk_MD5_CTX* ctx);

/* Finishes ctx into 32 lower-case hex digits and a NUL (33 bytes) in buf; with a null buf the
   33 bytes are allocated with malloc (the caller frees them). Returns buf, or null when the
   allocation fails. */
char* sdk_MD5End(sdk_MD5_CTX* ctx, char* buf);
char* sdk_MD5Data(const unsigned char* data, unsigned int len, char* buf);
/* The file's digest as with sdk_MD5End; null when the file cannot be opened or read. */
char* sdk_MD5File(const char* filename, char* buf);

void ourkdx_md5_encode(unsigned char out[16], const unsigned char* data, unsigned int len);
/* Digest of the text (without its NUL) as 32 upper-case hex digits and a NUL. 1, or -1 when the
   text or the buffer is null or size is 32 or less. */
int getmd5(const char* text, char* out, int size);
void hmac_md5(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
              unsigned char out[16]);

/* The cloud login's names for the same core. */
void our_MD5Init(sdk_MD5_CTX* ctx);
void ourMD5Update(sdk_MD5_CTX* ctx, const unsigned char* data, unsigned int len);
void our_MD5Final(unsigned char digest[16], sdk_MD5_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif
