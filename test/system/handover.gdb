# gdb commands for a debugging session on the emulated boards (rig.sh's
# rig_gdb_session sources this file after zqsim's addresses, $zq_...).

# zq-handover: what the kernel finds at its entry, as docs/kernel-contract.md
# gives it. No register carries an argument: the kernel finds its info page
# through its own image (the address zqsim predicts is shown beside it).
define zq-handover
  printf "pc   %#018lx  the kernel's entry\n", $pc
  printf "lr   %#018lx  back into the bootstrapper (a kernel that returns gets the reset prompt): ", $lr
  info symbol $lr
  printf "sp   %#018lx  the firmware's stack, still in use\n", $sp
  printf "EL%d  cpsr %#x: the exception level and the interrupt masks (DAIF %#x) as the firmware left them\n", ($cpsr >> 2) & 3, $cpsr, ($cpsr >> 6) & 0xf
  printf "info page of node 0 at %#lx (found by the kernel in its own image)\n", $zq_info_page
end
document zq-handover
Shows the registers the kernel contract names, at the kernel's entry.
end
