# shellcheck shell=bash
# Sourced by kernel/prepare.sh in the folder of the simulators' sources, taken
# from the kernel's own tree: the small changes that make them modules and
# let a check set what they show. Returns non-zero when a change no longer
# applies. The modules are built again whenever this file or the Kbuild
# beside it changes.

# irq_to_desc() is not exported to modules; generic_handle_irq() reaches the
# same handler. As a module it needs a licence.
sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' irq_sim.c
printf '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n' >>irq_sim.c

# The converter's channel 0 reads the module's parameter voltage0, which a
# check writes (/sys/module/iio_dummy/parameters/voltage0) as a simulated
# chip's debugfs file sets a pin: a count, or a negative errno that each read
# then fails with, as a driver whose bus fails returns one. Only the device
# named as the parameter converter says (its configfs folder's name) is the
# converter; channel 0 of every other device reads the parameter others, as
# a board's second IIO device (a sensor) reads counts of its own. The
# channel's own attribute keeps the driver's answer to a write (EINVAL), as
# a real converter's does.
sed -i -e '/^#include "iio_simple_dummy.h"$/a \
static int voltage0 = 73;\
module_param(voltage0, int, 0644);\
MODULE_PARM_DESC(voltage0, "what the converter'"'"'s channel 0 reads: a count, or a negative errno");\
static char *converter = "lane";\
module_param(converter, charp, 0444);\
MODULE_PARM_DESC(converter, "the name of the device that is the converter");\
static int others = 99;\
module_param(others, int, 0644);\
MODULE_PARM_DESC(others, "what channel 0 of every other device reads");' \
    iio_simple_dummy.c
# The read itself: where the driver sets ret and breaks out of the lock it
# holds (6.1), an errno is kept in ret the same way; where each case returns
# (6.12 on, its lock a scoped guard), the errno is returned.
perl -0pi -e 's/^(\t*)\*val = st->single_ended_adc_val;\n(\t*)ret = IIO_VAL_INT;/$1*val = strcmp(indio_dev->name, converter) ? others : voltage0;\n$1if (*val < 0) {\n$1\tret = *val;\n$1\tbreak;\n$1}\n$2ret = IIO_VAL_INT;/m; s/^(\t*)\*val = st->single_ended_adc_val;\n(\t*)return IIO_VAL_INT;/$1*val = strcmp(indio_dev->name, converter) ? others : voltage0;\n$1if (*val < 0)\n$1\treturn *val;\n$2return IIO_VAL_INT;/m' \
    iio_simple_dummy.c

grep -q 'generic_handle_irq(irqnum)' irq_sim.c &&
    grep -q '^module_param(voltage0' iio_simple_dummy.c &&
    grep -qE '(ret = |return )\*val;' iio_simple_dummy.c
