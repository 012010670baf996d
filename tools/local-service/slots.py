"""At most a bounded number of compiles at once; the others wait their turn, first come first
served. nvcc is slow and large: many compiles at once on a few cores only make each of them
slower, while every one holds memory and processes."""
import asyncio
import collections


class CompileSlots:
    """`count` compiles at once; 0 means no bound."""

    def __init__(self, count):
        self.count = count
        self.free = count
        self.queue = collections.deque()

    def busy(self):
        """Whether a compile that asks now has to wait."""
        return self.count > 0 and (self.free == 0 or bool(self.queue))

    def request(self):
        """Asks for a slot: returns (turn, ahead), `turn` a future that is done once the
        caller holds a slot (at once when one is free), `ahead` how many runs wait before it.
        Every turn ends with release() once it is done, or with give_up()."""
        turn = asyncio.get_running_loop().create_future()
        if not self.busy():
            if self.count:
                self.free -= 1
            turn.set_result(None)
            return turn, 0
        self.queue.append(turn)
        return turn, len(self.queue) - 1

    def give_up(self, turn):
        """Leaves the queue, or gives back the slot the turn already got."""
        if turn.done() and not turn.cancelled():
            self.release()
            return
        turn.cancel()
        if turn in self.queue:
            self.queue.remove(turn)

    def release(self):
        if self.count == 0:
            return
        while self.queue:
            turn = self.queue.popleft()
            if not turn.done():
                turn.set_result(None)
                return
        self.free += 1
