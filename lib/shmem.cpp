// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/error_numbers.h"

int create_shmem_mmap(const char* path, size_t size, void** pp) {
  *pp = nullptr;
  if (size == 0) return ERR_SHMGET;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return ERR_SHMGET;
  struct stat sb;
  if (fstat(fd, &sb)) {
    close(fd);
    return ERR_SHMGET;
  }
  if (static_cast<size_t>(sb.st_size) < size) {
    char zero = 0;
    // Writing one zero at the last byte makes the file long enough and leaves the bytes before it
    // alone; touching a mapped page wholly past the end of the file would raise SIGBUS.
    if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) {
      close(fd);
      return ERR_SHMGET;
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
  *pp = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat sb;
  if (fstat(fd, &sb) || sb.st_size <= 0) {
    close(fd);
    return ERR_SHMGET;
  }
  void* p = mmap(nullptr, static_cast<size_t>(sb.st_size),
                 PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

int detach_shmem_mmap(void* p, size_t size) {
  return munmap(p, size) ? ERR_SHMCTL : 0;
}

int destroy_shmem_mmap(key_t) { return 0; }

int create_shmem(key_t key, size_t size, gid_t gid, void** pp) {
  int id = shmget(key, size, IPC_CREAT | 0666);
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", static_cast<int>(size));
    return ERR_SHMGET;
  }
  if (gid) {
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf)) {
      perror("shmget: shmctl STAT");
      return ERR_SHMGET;
    }
    // IPC_SET writes owner, group and mode together, so the struct is filled by IPC_STAT first and
    // only the group is changed.
    buf.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &buf)) {
      perror("shmget: shmctl IPC_SET");
      return ERR_SHMGET;
    }
  }
  return attach_shmem(key, pp);
}

int attach_shmem(key_t key, void** pp) {
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  // shmat reports failure as the address -1, not as null.
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  *pp = p;
  return 0;
}

int destroy_shmem(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds buf;
  if (shmctl(id, IPC_STAT, &buf)) {
    perror("shmctl STAT");
    return ERR_SHMCTL;
  }
  // The segment goes away only after the last process detaches, so those still attached can go on
  // using it.
  if (shmctl(id, IPC_RMID, nullptr)) {
    perror("shmctl RMID");
    return ERR_SHMCTL;
  }
  return 0;
}

int detach_shmem(void* p) { return shmdt(p) ? ERR_SHMAT : 0; }

int print_shmem_info(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return ERR_SHMGET;
  struct shmid_ds buf;
  if (shmctl(id, IPC_STAT, &buf)) return ERR_SHMCTL;
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n",
          static_cast<unsigned>(key), id, static_cast<int>(buf.shm_segsz),
          static_cast<int>(buf.shm_nattch));
  return 0;
}
