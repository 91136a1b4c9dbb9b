/* The worker pool's hand-off (BlockingPool in async.cpp) as a model for the spin model checker: the loop
 * queues ROUNDS rounds of jobs while workers (at most MOST) take them, watch the queue after a job, sleep on
 * the condition variable and are woken, in every order the scheduler allows, with spurious wakes among
 * them; a worker done with its job watches the queue or, where a watch would not pay, sleeps at once. A round
 * is 1 to MOST jobs, of either kind: jobs that end at once, or jobs that wait for one another (each holds its
 * worker until every job of the round has started, so each needs a worker of its own); the loop queues the
 * next round once every job of this one has returned.
 * What is checked: whenever nothing can move any more (every worker asleep or held by its round, the loop
 * waiting for the round), no job is left queued, that is, no wake was lost or left owed; and no process ends blocked anywhere but asleep.
 *
 * Checked by the suite (cmake: PoolHandoffModel.*): spin -a handoff.pml && cc -o pan pan.c && ./pan.
 * With -DOWED_WAKE the model counts a worker's wake only once it found a job (the fault the pool once had:
 * a worker woken for a job another one took first went back to sleep with its wake still owed), and the
 * checker finds the job left queued. */

#ifndef MOST
#define MOST 3
#endif
#ifndef ROUNDS
#define ROUNDS 3
#endif
#define MOST_SPURIOUS 2

bool locked = false;     /* the pool's mutex */
byte jobs = 0;           /* jobs_.size() */
byte threads = 0;        /* threads_ */
byte starting = 0;       /* starting_: started, not yet at the queue */
byte idle = 0;           /* idle_: asleep on the condition variable */
byte waking = 0;         /* waking_: of those, woken for a job and not yet up */
byte busy = 0;           /* busy_ */
byte watching = 0;       /* handoff.watching, an atomic read and written without the mutex */
byte spurious = 0;
byte round_size = 0;     /* jobs of the round being run */
bool together = false;   /* whether they wait for one another */
byte taken = 0;          /* of them, taken by a worker */
byte returned = 0;       /* of them, returned */
bool waiting[MOST];      /* a worker inside wake_.wait, the mutex released */

inline lock() { atomic { !locked -> locked = true } }
inline unlock() { locked = false }

/* notify_one: one of the workers waiting at that moment, if any, returns from its wait. */
inline notify_one() {
  atomic {
    if
    :: MOST > 0 && waiting[0] -> waiting[0] = false
    :: MOST > 1 && waiting[1] -> waiting[1] = false
    :: MOST > 2 && waiting[2] -> waiting[2] = false
    :: MOST > 3 && waiting[3] -> waiting[3] = false
    :: else -> skip
    fi
  }
}

proctype worker(byte me) {
  bool ran = false;
#ifdef OWED_WAKE
  bool woken = false;
#endif
  lock();
  starting--;
next:
  /* under the mutex */
  if
  :: jobs > 0 ->
     jobs--;
     busy++;
#ifdef OWED_WAKE
     if
     :: woken && waking > 0 -> waking--
     :: else -> skip
     fi;
     woken = false;
#endif
     taken++;
     unlock();
     /* the job runs: one of a round that waits for one another returns once every job of it was taken */
     (!together || taken == round_size);
     lock();
     returned++;
     busy--;
     ran = true;
     goto next
  :: jobs == 0 && ran ->
     /* watch the queue a while, unless another worker watches; the watch ends, a job seen or not, and the
      * queue is looked at under the mutex again */
     ran = false;
     unlock();
     watching++;
     watching--;
     lock();
     goto next
  :: jobs == 0 && ran ->
     /* or, where a watch would not pay (one core, a loaded machine), sleep at once, as after a wake */
     ran = false;
     goto next
  :: jobs == 0 && !ran ->
     idle++;
     atomic { waiting[me] = true; unlock() };
end_asleep:
     if
     :: !waiting[me] -> skip
     :: atomic { waiting[me] && spurious < MOST_SPURIOUS -> spurious++; waiting[me] = false }
     fi;
     lock();
     idle--;
#ifdef OWED_WAKE
     woken = true;
#else
     /* every return from the wait counts as the wake it may be */
     if
     :: waking > 0 -> waking--
     :: else -> skip
     fi;
#endif
     goto next
  fi
}

inline start_worker() {
  run worker(threads);
  threads++;
  starting++
}

/* The loop: BlockingPool::post for each job of a round, then it waits for the round's jobs to return. */
active proctype loop() {
  bool first;
  byte rounds = 0;
  do
  :: rounds < ROUNDS ->
     rounds++;
     atomic {
       taken = 0;
       returned = 0;
       if
       :: round_size = 1
       :: MOST > 1 -> round_size = 2
       :: MOST > 2 -> round_size = 3
       :: MOST > 3 -> round_size = 4
       fi;
       if
       :: together = false
       :: together = true
       fi
     };
     byte queued = 0;
     do
     :: queued < round_size ->
        queued++;
        lock();
        first = (threads == 0);
        if
        :: first -> start_worker()
        :: else -> skip
        fi;
        jobs++;
        if
        :: first -> unlock()
        :: !first && jobs <= watching -> unlock()
        :: !first && jobs > watching && idle > waking ->
           waking++;
           unlock();
           notify_one()
        :: else ->
           if
           :: threads < MOST && jobs > starting -> start_worker()
           :: else -> skip
           fi;
           unlock()
        fi
     :: queued == round_size -> break
     od;
     (returned == round_size)
  :: rounds == ROUNDS -> break
  od
}

/* Once nothing can move, every job has been taken. */
active proctype quiet() {
  timeout -> assert(jobs == 0)
}
