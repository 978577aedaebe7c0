/* The test root task: never run, only loaded. A static position-independent
   executable linked at 0, where the board keeps its spin table, so the
   bootstrapper must move it; the pointer below gives it a relocation of its
   own, as a real one would have. */
static const char greeting[] = "test root task";
const char *volatile greeting_at = greeting;
char scratch[8192];

void _start(void)
{
  scratch[0] = greeting_at[0];
  for (;;)
    __asm__ volatile("wfe");
}
