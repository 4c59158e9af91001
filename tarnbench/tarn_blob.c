/* The configuration blob's bounds-checked table reader; see tarn_blob.h. */
#include "tarn_blob.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static void fail(tarn_blob_t* blob, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Keeps only the first fault: once the text is non-empty, later calls return at once. The message
   therefore names the earliest problem, and the blob stays failed until it is reopened. */
static void fail(tarn_blob_t* blob, const char* format, ...) {
  if (blob->fault[0] != '\0') return;
  va_list args;
  va_start(args, format);
  vsnprintf(blob->fault, sizeof blob->fault, format, args);
  va_end(args);
}

/* [at, at + n) inside the blob, in 64 bits so that nothing wraps. */
static bool inside(const tarn_blob_t* blob, uint64_t at, uint64_t n) { return at + n <= blob->length; }

/* Little-endian, n at most 4; callers check the bounds first. Bytes 0x10 0x01 with n = 2 give
   0x0110. */
static uint32_t load(const tarn_blob_t* blob, uint64_t at, unsigned n) {
  uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i) value |= (uint32_t)blob->data[at + i] << (8u * i);
  return value;
}

void tarn_blob_open(tarn_blob_t* blob, const void* data, size_t length) {
  blob->data = (const uint8_t*)data;
  /* A null blob is treated as empty, so every later bounds check fails and nothing is read through
     the pointer. */
  blob->length = data ? length : 0;
  blob->fault[0] = '\0';
}

bool tarn_blob_failed(const tarn_blob_t* blob) { return blob->fault[0] != '\0'; }

uint32_t tarn_blob_root(tarn_blob_t* blob) {
  /* On a blob shorter than 4 bytes the fault is recorded and 0 is returned, which the readers take
     as an absent table. */
  if (!inside(blob, 0, 4)) {
    fail(blob, "%zu bytes hold no root offset", blob->length);
    return 0;
  }
  return load(blob, 0, 4);
}

/* The field-offset table of `table`: its position, own size and the table's size. */
static bool field_table(tarn_blob_t* blob, uint32_t table, const char* name, uint64_t* vtable, uint32_t* vtable_size,
                        uint32_t* table_size) {
  if (table == 0 || !inside(blob, table, 4)) {
    fail(blob, "%s at %u lies past %zu bytes", name, table, blob->length);
    return false;
  }
  /* The table's first four bytes hold a signed distance back to its field table: a table at 40
     storing 12 has its field table at 28, and a negative value puts it after the table. */
  const int64_t at = (int64_t)table - (int64_t)(int32_t)load(blob, table, 4);
  if (at < 0 || !inside(blob, (uint64_t)at, 4)) {
    fail(blob, "%s at %u: field table at %lld outside", name, table, (long long)at);
    return false;
  }
  *vtable = (uint64_t)at;
  *vtable_size = load(blob, *vtable, 2);
  *table_size = load(blob, *vtable + 2, 2);
  /* The field table starts with its own size and then the table's size, 16 bits each, with 2-byte
     field offsets from byte 4. Both sizes must therefore be at least 4 and fit in the blob. */
  if (*vtable_size < 4 || !inside(blob, *vtable, *vtable_size)) {
    fail(blob, "%s at %u: %u-byte field table runs past the end", name, table, *vtable_size);
    return false;
  }
  if (*table_size < 4 || !inside(blob, table, *table_size)) {
    fail(blob, "%s at %u: %u-byte table runs past the end", name, table, *table_size);
    return false;
  }
  return true;
}

/* The position of a field of `size` bytes; false when absent or out of bounds. */
static bool field_at(tarn_blob_t* blob, uint32_t table, unsigned field, uint32_t size, const char* name,
                     uint64_t* position) {
  uint64_t vtable;
  uint32_t vtable_size, table_size;
  if (table == 0) return false; /* an absent table: all its fields are absent */
  if (!field_table(blob, table, name, &vtable, &vtable_size, &table_size)) return false;
  /* Field 3 sits at byte 10 of the field table, so the field table must be 12 bytes or more. A
     field past its end, or with offset 0, is absent rather than a fault, and the readers then
     return 0. */
  const uint32_t slot = 4u + 2u * field;
  if (slot + 2u > vtable_size) return false;
  const uint32_t offset = load(blob, vtable + slot, 2);
  if (offset == 0) return false;
  /* The offset counts from the table's start, and the whole field must end within the table's
     stated size. */
  if (offset + size > table_size) {
    fail(blob, "%s field %u outside its %u-byte table", name, field, table_size);
    return false;
  }
  *position = (uint64_t)table + offset;
  return true;
}

/* The target of an offset field; 0 when absent or out of bounds. */
static uint32_t target_of(tarn_blob_t* blob, uint32_t table, unsigned field, const char* name) {
  uint64_t at;
  if (!field_at(blob, table, field, 4, name, &at)) return 0;
  /* Offset fields count forward, unsigned, from their own position; the target must leave room for
     the 4-byte word read there. */
  const uint64_t target = at + load(blob, at, 4);
  if (target == 0 || !inside(blob, target, 4)) {
    fail(blob, "%s field %u points to %llu, past %zu bytes", name, field, (unsigned long long)target, blob->length);
    return 0;
  }
  return (uint32_t)target;
}

static bool vector_at(tarn_blob_t* blob, uint32_t table, unsigned field, uint32_t element_size, const char* name,
                      tarn_blob_vector_t* vector) {
  memset(vector, 0, sizeof *vector);
  const uint32_t at = target_of(blob, table, field, name);
  if (at == 0) return false;
  /* A vector is a 4-byte element count followed by the elements, sized in 64 bits so a large count
     cannot wrap. A count of 3 four-byte elements at 100 needs bytes 104 to 115 inside the blob. */
  const uint32_t count = load(blob, at, 4);
  if (!inside(blob, (uint64_t)at + 4, (uint64_t)count * element_size)) {
    fail(blob, "%s field %u: %u elements run past %zu bytes", name, field, count, blob->length);
    return false;
  }
  vector->position = at + 4;
  vector->count = count;
  vector->element_size = element_size;
  return true;
}

static uint32_t vector_table_at(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index, const char* name) {
  /* Elements of a table vector are 4-byte forward offsets from their own position; a wrong element
     size or index gives 0 without a fault. */
  if (index >= vector->count || vector->element_size != 4) return 0;
  const uint64_t at = (uint64_t)vector->position + 4u * (uint64_t)index;
  const uint64_t target = at + load(blob, at, 4);
  if (!inside(blob, target, 4)) {
    fail(blob, "%s %u of %u points past %zu bytes", name, index + 1, vector->count, blob->length);
    return 0;
  }
  return (uint32_t)target;
}

static uint32_t scalar(tarn_blob_t* blob, uint32_t table, unsigned field, unsigned size) {
  uint64_t at;
  /* An absent field reads as 0, like a stored 0; only an out-of-bounds field also records a fault. */
  return field_at(blob, table, field, size, "table", &at) ? load(blob, at, size) : 0;
}

uint32_t tarn_blob_table(tarn_blob_t* blob, uint32_t table, unsigned field) {
  return target_of(blob, table, field, "table");
}

bool tarn_blob_vector(tarn_blob_t* blob, uint32_t table, unsigned field, uint32_t element_size,
                      tarn_blob_vector_t* vector) {
  return vector_at(blob, table, field, element_size, "table", vector);
}

uint32_t tarn_blob_vector_table(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index) {
  return vector_table_at(blob, vector, index, "table");
}

uint8_t tarn_blob_u8(tarn_blob_t* blob, uint32_t table, unsigned field) {
  return (uint8_t)scalar(blob, table, field, 1);
}

uint16_t tarn_blob_u16(tarn_blob_t* blob, uint32_t table, unsigned field) {
  return (uint16_t)scalar(blob, table, field, 2);
}

uint32_t tarn_blob_u32(tarn_blob_t* blob, uint32_t table, unsigned field) { return scalar(blob, table, field, 4); }

static float as_float(uint32_t bits) {
  float value;
  /* memcpy reinterprets the stored bits as a float instead of converting the integer value; an
     absent field's 0 gives 0.0f. */
  memcpy(&value, &bits, sizeof value);
  return value;
}

float tarn_blob_f32(tarn_blob_t* blob, uint32_t table, unsigned field) {
  return as_float(scalar(blob, table, field, 4));
}

uint32_t tarn_blob_element(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index) {
  /* Element sizes 1 to 4 are read; an index past the count gives 0 without recording a fault. */
  if (index >= vector->count || vector->element_size == 0 || vector->element_size > 4) return 0;
  const uint64_t at = (uint64_t)vector->position + (uint64_t)index * vector->element_size;
  if (!inside(blob, at, vector->element_size)) return 0;
  return load(blob, at, vector->element_size);
}

float tarn_blob_element_f32(tarn_blob_t* blob, const tarn_blob_vector_t* vector, uint32_t index) {
  return as_float(vector->element_size == 4 ? tarn_blob_element(blob, vector, index) : 0u);
}

/* Checks each field the schema lists, descending into sub-tables with their own schemas, and stops
   at the first recorded fault. Absent fields are accepted; only fields that lie out of bounds make
   it fail. */
bool tarn_blob_verify(tarn_blob_t* blob, uint32_t table, const tarn_blob_schema_t* schema) {
  uint64_t vtable, at;
  uint32_t vtable_size, table_size;
  if (!field_table(blob, table, schema->name, &vtable, &vtable_size, &table_size)) return false;
  for (size_t i = 0; i < schema->count; ++i) {
    const tarn_blob_field_t* field = &schema->fields[i];
    tarn_blob_vector_t vector;
    switch (field->kind) {
      case TARN_FIELD_SCALAR:
        /* The position is not needed: field_at records a fault when the field lies outside its
           table, and the check after the switch ends the walk. */
        field_at(blob, table, field->field, field->size, schema->name, &at);
        break;
      case TARN_FIELD_TABLE: {
        const uint32_t sub = target_of(blob, table, field->field, schema->name);
        if (sub != 0) tarn_blob_verify(blob, sub, field->table);
        break;
      }
      case TARN_FIELD_VECTOR:
        vector_at(blob, table, field->field, field->size, schema->name, &vector);
        break;
      case TARN_FIELD_TABLES:
        if (vector_at(blob, table, field->field, 4, schema->name, &vector)) {
          /* Each sub-table is verified in turn, and the loop stops as soon as one records a fault. */
          for (uint32_t k = 0; k < vector.count && !tarn_blob_failed(blob); ++k) {
            const uint32_t sub = vector_table_at(blob, &vector, k, field->table->name);
            if (sub != 0) tarn_blob_verify(blob, sub, field->table);
          }
        }
        break;
      default:
        break;
    }
    if (tarn_blob_failed(blob)) return false;
  }
  return true;
}
