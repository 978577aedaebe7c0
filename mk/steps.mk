# The step lines of mk/image.mk and mk/payloads.mk: one short line per step,
# or the full commands with V=1. Run from the top of the tree.
ifeq ($(V),1)
Q :=
step :=
else
Q := @
step = @printf '  %-7s %s\n' '$(1)' '$(2)'
endif
