/*
 * What every header of krel's C interface shares: the export mark of its functions.
 */
#ifndef KREL_C_EXPORT_H
#define KREL_C_EXPORT_H

#define KREL_C_API __attribute__((visibility("default")))

#endif
