# What mk/image.mk and mk/payloads.mk share. Run from the top of the tree.

# The warnings setting of mk/warnings.cmake: errors in CI (CI=true).
WARNINGS := -Wall -Wextra -Werror=return-type $(if $(filter true,$(CI)),-Werror)

# The step lines: one short line per step, or the full commands with V=1.
ifeq ($(V),1)
Q :=
step :=
else
Q := @
step = @printf '  %-7s %s\n' '$(1)' '$(2)'
endif
