#ifndef TARN_BLOB_H
#define TARN_BLOB_H
/*
 * A bounds-checked reader of the configuration blob's table layout (the flatbuffers binary form,
 * little-endian): a table starts with an i32 offset back to its field-offset table (u16 own size,
 * u16 table size, one u16 offset per field; 0 or a field beyond the size means absent); an offset
 * field points forward from its own position; a vector is a u32 count and its elements.
 *
 * Positions are byte offsets into the blob; 0 stands for "absent". Every access checks that what it
 * reads lies inside the blob (and a field inside its table); the first violation is kept as text in
 * `fault` and the access reads as absent. Absent scalars read 0. Nothing is copied.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const uint8_t* data;
  size_t length;
  char fault[96]; /* empty while no access went out of bounds */
} tarn_blob_t;

typedef struct {
  uint32_t position; /* of the first element */
  uint32_t count;
  uint32_t element_size;
} tarn_blob_vector_t;

void tarn_blob_open(tarn_blob_t* blob, const void* data, size_t length);
bool tarn_blob_failed(const tarn_blob_t* blob);

/* The root table's position (the u32 at offset 0); 0 when it is 0 or the blob is too short. */
uint32_t tarn_blob_root(tarn_blob_t* blob);

uint32_t tarn_blob_table(tarn_blob_t* blob, uint32_t table, unsigned field);
/* False when absent (or out of bounds); *vector is then empty. */
bool tarn_blob_vector(tarn_blob_t* blob, uint32_t table, unsigned field, uint32_t element_size,
                      tarn_blob_vector_t* vector);
/* Element `index` of a vector of tables; 0 when out of range. */
uint32_t tarn_blob_vector_table(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index);

uint8_t tarn_blob_u8(tarn_blob_t* blob, uint32_t table, unsigned field);
uint16_t tarn_blob_u16(tarn_blob_t* blob, uint32_t table, unsigned field);
uint32_t tarn_blob_u32(tarn_blob_t* blob, uint32_t table, unsigned field);
float tarn_blob_f32(tarn_blob_t* blob, uint32_t table, unsigned field);

/* Element `index` of a scalar vector; 0 past its end. */
uint32_t tarn_blob_element(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index);
float tarn_blob_element_f32(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index);

/* A table's fields for tarn_blob_verify: scalars of a size, sub-tables, vectors of scalars of an
 * element size, vectors of tables. */
enum { TARN_FIELD_SCALAR, TARN_FIELD_TABLE, TARN_FIELD_VECTOR, TARN_FIELD_TABLES };

typedef struct tarn_blob_schema tarn_blob_schema_t;
typedef struct {
  uint8_t field;
  uint8_t kind;
  uint8_t size; /* scalar or element size */
  const tarn_blob_schema_t* table;
} tarn_blob_field_t;

struct tarn_blob_schema {
  const char* name;
  const tarn_blob_field_t* fields;
  size_t count;
};

/* Walks every field the schema names, from `table` down; false (with `fault`) at the first one
 * that does not lie inside the blob. */
bool tarn_blob_verify(tarn_blob_t* blob, uint32_t table, const tarn_blob_schema_t* schema);

#ifdef __cplusplus
}
#endif

#endif
