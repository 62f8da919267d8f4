/* Runs as a program linked against the real libusb 0.1 would, with the
 * virtual bus preloaded: the bus list must come from the preload both through
 * usb_get_busses() and through the usb_busses variable (the executable's copy
 * relocation), and a feature-report exchange must reach the token. */
#include <stdio.h>
#include <string.h>
#include <usb.h>

int main(void) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  int by_call = 0, by_variable = 0;
  struct usb_device *first = NULL;
  for (struct usb_bus *b = usb_get_busses(); b; b = b->next)
    for (struct usb_device *d = b->devices; d; d = d->next) {
      if (!first) first = d;
      ++by_call;
    }
  for (struct usb_bus *b = usb_busses; b; b = b->next)
    for (struct usb_device *d = b->devices; d; d = d->next) ++by_variable;
  if (by_call != 2 || by_variable != 2) {
    fprintf(stderr, "expected 2 tokens, saw %d by call and %d by variable\n", by_call, by_variable);
    return 1;
  }
  usb_dev_handle *h = usb_open(first);
  if (!h) return 2;
  char report[64] = {0x46}; /* get PID */
  if (usb_control_msg(h, 0x21, 9, 0x0300, 0, report, 64, 1000) != 64) return 3;
  if (usb_control_msg(h, 0xA1, 1, 0x0300, 0, report, 64, 1000) != 64) return 4;
  usb_close(h);
  const unsigned char expected[8] = {0x8C, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D};
  if (memcmp(report, expected, sizeof expected) != 0) {
    fprintf(stderr, "unexpected response\n");
    return 5;
  }
  return 0;
}
