/*
 * citrusleaf: a small C client of the Aerospike wire protocol, with one
 * call per single-record operation: write, create-or-replace, delete and
 * read of all bins. It talks to one node of a server: a multi-node server
 * proxies the records that node does not own, so every record is reachable
 * through it, at the cost of an extra hop for those records.
 *
 * Results: 0 is success; a positive result is the server's own result code
 * (2 not found, 5 key exists, 13 record too big, 20 namespace not found, and
 * so on); a negative one is a failure on this side (CITRUSLEAF_FAIL_*).
 *
 * Threads: the library's init and shutdown may be called from any thread;
 * a cluster object must be used by one thread at a time.
 */
#ifndef CITRUSLEAF_CITRUSLEAF_H
#define CITRUSLEAF_CITRUSLEAF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int cl_rv;

enum {
    CITRUSLEAF_OK = 0,
    /* Server result codes that callers commonly test; any other passes through. */
    CITRUSLEAF_FAIL_NOT_FOUND = 2,
    CITRUSLEAF_FAIL_KEY_EXISTS = 5,
    CITRUSLEAF_FAIL_RECORD_TOO_BIG = 13,
    CITRUSLEAF_FAIL_NAMESPACE_NOT_FOUND = 20,
    /* Failures on this side. */
    CITRUSLEAF_FAIL_CLIENT = -1,        /* a bad argument, no memory, or the library is not initialised */
    CITRUSLEAF_FAIL_TIMEOUT = -2,       /* no whole answer within the call's time-out */
    CITRUSLEAF_FAIL_CONNECTION = -3,    /* no connection to a node, or it was lost */
    CITRUSLEAF_FAIL_PROTOCOL = -4,      /* the node's answer is not the protocol's, or too large */
    CITRUSLEAF_FAIL_HOST_NOT_FOUND = -5 /* the host name does not resolve */
};

/* What an object holds; the values are the protocol's particle types. A read
 * of a record with a bin of any other type (a list, a map, ...) fails with
 * CITRUSLEAF_FAIL_PROTOCOL. */
typedef enum cl_type { CL_NULL = 0, CL_INT = 1, CL_STR = 3, CL_BLOB = 4 } cl_type;

/* A key or a bin value. An object that the library filled (a bin of
 * citrusleaf_get_all) owns its bytes until citrusleaf_object_free; one made
 * by citrusleaf_object_init_str or _blob only points at the caller's. */
typedef struct cl_object {
    cl_type type;
    size_t size; /* bytes of a string (without its terminator) or a blob */
    union {
        char *str;       /* CL_STR: terminated by a zero byte after size bytes */
        void *blob;      /* CL_BLOB */
        int64_t integer; /* CL_INT */
    } u;
    void *owned; /* bytes the library allocated for this object, or NULL */
} cl_object;

/* Bin names are up to 15 bytes. */
#define CL_BIN_NAME_SIZE 16

typedef struct cl_bin {
    char bin_name[CL_BIN_NAME_SIZE];
    cl_object object;
} cl_bin;

/* How a write or delete is done. A null pointer is all defaults. */
typedef struct cl_write_parameters {
    int unique;          /* non-zero: the write fails with key exists when the record is there */
    uint32_t timeout_ms; /* 0: 1000 ms */
} cl_write_parameters;

typedef struct cl_cluster cl_cluster;

/* Initialises the library for the process. Calls are counted: the library
 * stays initialised until citrusleaf_shutdown has been called as many times.
 * 0 on success. */
cl_rv citrusleaf_init(void);

/* Undoes one citrusleaf_init; the last one releases what init took. Clusters
 * that still exist stay usable. */
void citrusleaf_shutdown(void);

/* A new cluster without nodes; NULL when the library is not initialised or
 * memory is short. */
cl_cluster *citrusleaf_cluster_create(void);

/* Adds a seed node: resolves host and asks it for its node name with an info
 * request, connect included, within timeout_ms (0: 1000 ms). The port travels
 * as a signed 16-bit value, as callers of this interface pass it; it is read
 * back as unsigned, so every port from 0 to 65535 works. A seed that resolves
 * is kept even when it does not answer, so a node that starts later is
 * reached by the next call. 0 when the node answered. */
cl_rv citrusleaf_cluster_add_host(cl_cluster *cluster, const char *host, short port, int timeout_ms);

/* Closes the cluster's connections and frees it; NULL is ignored. */
void citrusleaf_cluster_destroy(cl_cluster *cluster);

/* Makes o a string object pointing at str (not copied). */
void citrusleaf_object_init_str(cl_object *o, const char *str);

/* Makes o a blob object pointing at size bytes of blob (not copied). */
void citrusleaf_object_init_blob(cl_object *o, const void *blob, size_t size);

/* Frees what the library allocated for o and makes it a null object. */
void citrusleaf_object_free(cl_object *o);

/* Writes n_bins bins into the record (ns, set, key), creating it when absent
 * and keeping its other bins. key is a string or a blob object; a null bin
 * object removes that bin. */
cl_rv citrusleaf_put(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key, const cl_bin *bins,
                     int n_bins, const cl_write_parameters *parameters);

/* As citrusleaf_put, but the record afterwards holds exactly these bins. */
cl_rv citrusleaf_put_replace(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key,
                             const cl_bin *bins, int n_bins, const cl_write_parameters *parameters);

/* Deletes the record; 2 (not found) when it is absent. */
cl_rv citrusleaf_delete(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key,
                        const cl_write_parameters *parameters);

/* Reads every bin of the record within timeout_ms (0: 1000 ms). On success
 * *bins is an array of *n_bins bins allocated with malloc (NULL when there
 * are none): free each bin's object with citrusleaf_object_free, then the
 * array with free. On failure *bins is NULL and *n_bins 0. generation may be
 * NULL. */
cl_rv citrusleaf_get_all(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key, cl_bin **bins,
                         int *n_bins, int timeout_ms, uint32_t *generation);

#ifdef __cplusplus
}
#endif

#endif
