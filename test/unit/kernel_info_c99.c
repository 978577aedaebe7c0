/* The kernel contract header as a C99 kernel includes it; the header's own
 * layout checks are what this file runs. */
#include "zq-bootstrap/kernel_info.h"

/* A C kernel lays out its info page around the fixed part. */
struct page_with_strings
{
  zq_kernel_info_t kip;
  char strings[16];
};

const struct page_with_strings kernel_info_c99_page = {
  .kip = {.magic = ZQ_KIP_MAGIC,
          .version = ZQ_KIP_VERSION,
          .version_strings = sizeof(zq_kernel_info_t) / 16},
  .strings = "c99\0",
};

size_t kernel_info_c99_first_string_length(void)
{
  return zq_kip_version_string_length(&kernel_info_c99_page.kip,
                                      zq_kip_version_strings_begin(&kernel_info_c99_page.kip));
}
